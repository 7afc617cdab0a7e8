// The port variable's number rule: any value gives a port in 1..65535, the fallback for junk.
#include <cstdlib>
#include <string>

#include "fuzz.hpp"
#include "app/ports.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string value(fuzz::text(data, size));
  value = value.substr(0, value.find('\0'));  // an environment value ends at the first NUL
  ::setenv("VELTRIN_FUZZ_PORT", value.c_str(), 1);
  const auto port = veltrin::port_from_env("VELTRIN_FUZZ_PORT", 4242);
  fuzz::require(port != 0, "never port 0");
  // A plain number in range is taken as it is.
  if (!value.empty() && value.size() <= 5 && value[0] != '0' &&
      value.find_first_not_of("0123456789") == std::string::npos && std::stoul(value) <= 65535) {
    fuzz::require(port == std::stoul(value), "a plain number is the port");
  }
  return 0;
}
