/*
 * Exercises the stored timestamp of the newest manifest seen, which may only move forward, and the
 * UTC text of Unix seconds.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/release_fixtures.hpp"
#include "update/manifest_signature.hpp"

namespace {

using namespace veltrin::update;

TEST(NewestManifestTimestamp, ABadOrMissingFileCountsAsNoneAndOnlyANewerOneReplacesIt) {
  test_support::TempDir dir;
  const std::string file = dir.file("state/app/manifest-timestamp");
  EXPECT_EQ(read_newest_manifest_timestamp(file), std::nullopt);
  // Empty, not a number, negative, and twenty digits, which overflow 64 bits: each reads as none,
  // so the next timestamp is stored over it.
  for (const char* text : {"", "soon\n", "-5\n", "99999999999999999999\n"}) {
    SCOPED_TRACE(text);
    std::filesystem::create_directories(dir.file("state/app"));
    test_support::write_file(file, text);
    EXPECT_EQ(read_newest_manifest_timestamp(file), std::nullopt);
    ASSERT_TRUE(keep_newest_manifest_timestamp(file, 1700000000));
    EXPECT_EQ(test_support::read_file(file), "1700000000\n");
    // Removing the whole tree means the call after the loop has to create both directories itself.
    std::filesystem::remove_all(dir.file("state"));
  }

  ASSERT_TRUE(keep_newest_manifest_timestamp(file, 1700000000));
  // An older timestamp is still a success; it just leaves the stored 1700000000 alone.
  ASSERT_TRUE(keep_newest_manifest_timestamp(file, 1600000000));
  EXPECT_EQ(read_newest_manifest_timestamp(file), 1700000000);
  ASSERT_TRUE(keep_newest_manifest_timestamp(file, 1800000000));
  EXPECT_EQ(read_newest_manifest_timestamp(file), 1800000000);
  // Replaced whole: no temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("state/app")), {}), 1);
}

TEST(Rfc3339Utc, WritesUnixSecondsInUtc) {
  EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_utc(1798902245), "2027-01-02T15:04:05Z");
}

}  // namespace
