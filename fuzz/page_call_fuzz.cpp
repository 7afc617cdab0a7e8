// The page bridge's call decoding, and the JSON text of what it decoded.
#include "fuzz.hpp"
#include "shell/bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto call = shell::decode_page_call(fuzz::text(data, size));
  if (!call) return 0;
  fuzz::require(call->args.is_object(), "arguments are an object");
  (void)shell::to_json_text(call->args);
  return 0;
}
