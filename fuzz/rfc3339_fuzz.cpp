// RFC 3339 dates: a parsed date prints as a date that parses and prints the same again.
#include "fuzz.hpp"
#include "update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto date = veltrin::update::parse_rfc3339(fuzz::text(data, size));
  if (!date) return 0;
  const std::string printed = date->rfc3339();
  auto again = veltrin::update::parse_rfc3339(printed);
  fuzz::require(static_cast<bool>(again), "a printed date parses");
  fuzz::require(again->rfc3339() == printed, "printing is stable");
  return 0;
}
