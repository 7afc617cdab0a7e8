// Strict base64: whatever decodes must come from canonical text, so re-encoding gives the input.
#include <sodium.h>

#include <string>

#include "fuzz.hpp"
#include "update/signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  auto decoded = veltrin::update::decode_base64_strict(input);
  if (!decoded) return 0;
  std::string encoded(sodium_base64_encoded_len(decoded->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), decoded->data(), decoded->size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);  // the terminating NUL
  fuzz::require(encoded == input, "decoded base64 encodes back to its text");
  return 0;
}
