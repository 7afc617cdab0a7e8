/*
 * Fixes how version texts are parsed and ordered when deciding whether a release is newer. Each
 * text passes through parse_version, and the parsed values are then compared or the error text is
 * matched in full. The order goes beyond semver precedence, which ignores build metadata: here it
 * breaks ties.
 */
#include <gtest/gtest.h>

#include "update/version.hpp"

namespace {

using veltrin::update::compare_versions;
using veltrin::update::parse_version;

TEST(Version, OrdersByPrecedenceThenBuildMetadata) {
  // Each entry is newer than the one before it.
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
      "4.4.0-rc.1", "4.4.0", "4.4.0+1", "4.4.0+01", "4.4.0+2", "4.4.0+10", "4.4.0+10.a", "4.4.0+9a",
      "4.4.1", "4.10.0", "18446744073709551615.0.0",
  };
  // Only neighbours are compared, in both directions. Numeric parts compare by value, so beta.2 is
  // below beta.11. In build metadata `01` ranks above `1` for its leading zero but below `2`, and
  // `10.a` ranks below `9a` because a numeric identifier sorts under an alphanumeric one.
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i - 1]) + " < " + ascending[i]);
    auto lower = parse_version(ascending[i - 1]);
    auto higher = parse_version(ascending[i]);
    ASSERT_TRUE(lower) << lower.error().message;
    ASSERT_TRUE(higher) << higher.error().message;
    EXPECT_LT(compare_versions(*lower, *higher), 0);
    EXPECT_GT(compare_versions(*higher, *lower), 0);
    EXPECT_TRUE(veltrin::update::is_newer(*higher, *lower));
  }
}

TEST(Version, EqualOnlyWhenEveryPartMatches) {
  auto a = parse_version("4.4.0+build.7");
  auto b = parse_version("4.4.0+build.7");
  auto c = parse_version("4.4.0+build.07");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(compare_versions(*a, *b), 0);
  EXPECT_FALSE(veltrin::update::differs(*a, *b));
  // The leading zero in `07` counts, so versions that differ only there are different versions.
  EXPECT_TRUE(veltrin::update::differs(*a, *c));
  EXPECT_EQ(a->text(), "4.4.0+build.7");
}

TEST(Version, RejectsWhatStrictSemverRejects) {
  // The largest 64-bit number is accepted in the ordering test; one more is refused here.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "empty string, expected a semver version"},
      {"4.4", "unexpected end of input while parsing minor version number"},
      {"04.4.0", "invalid leading zero in major version number"},
      {"4.4.0-", "empty identifier segment in pre-release"},
      {"4.4.0-01", "invalid leading zero in pre-release identifier"},
      {"4.4.0+", "empty identifier segment in build metadata"},
      {"4.4.0 ", "unexpected character ' ' after patch version number"},
      {"v4.4.0", "unexpected character 'v' while parsing major version number"},
      {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_version(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.message);
  }
  // Leading zeros are allowed in build metadata, unlike in a pre-release, and text() gives them
  // back unchanged.
  auto text = parse_version("1.2.3-rc.1+007");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text(), "1.2.3-rc.1+007");
}

}  // namespace
