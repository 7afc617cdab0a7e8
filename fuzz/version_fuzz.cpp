// The version rule: a parsed version prints as text that parses to the same version, and the
// ordering is antisymmetric.
#include "fuzz.hpp"
#include "update/version.hpp"

using namespace veltrin::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [first, second] = fuzz::split_line(fuzz::text(data, size));
  auto a = parse_version(first);
  auto b = parse_version(second);
  if (a) {
    auto again = parse_version(a->text());
    fuzz::require(static_cast<bool>(again), "a printed version parses");
    fuzz::require(!differs(*a, *again) && compare_versions(*a, *again) == 0, "the round trip keeps the version");
  }
  if (a && b) {
    const int ab = compare_versions(*a, *b);
    const int ba = compare_versions(*b, *a);
    fuzz::require((ab > 0) == (ba < 0) && (ab == 0) == (ba == 0), "ordering is antisymmetric");
    fuzz::require(ab != 0 || !differs(*a, *b) || a->build != b->build, "equal order means equal or build only");
  }
  return 0;
}
