#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/paths.hpp"

namespace {

// Dependencies point one way: lib/ and update/ build on shell/, and update/ takes configuration
// values as arguments instead of reaching into lib/.
TEST(Layering, IncludesPointOneWay) {
  const struct {
    const char* dir;
    std::regex forbidden;
  } rules[] = {
      {"shell", std::regex(R"(^\s*#\s*include\s*"(lib|update)/)")},
      {"update", std::regex(R"(^\s*#\s*include\s*"lib/)")},
  };
  const std::string src = test_support::source_dir() + "/desktop/src/";
  for (const auto& rule : rules) {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(src + rule.dir)) {
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        EXPECT_FALSE(std::regex_search(line, rule.forbidden))
            << entry.path().filename().string() << ":" << number << ": " << line;
      }
    }
    EXPECT_GT(files, 0u) << rule.dir;
  }
}

// The shell knows nothing of the product: its name, identifier and page global are handed to it
// by lib/ and update/.
TEST(Layering, ShellNamesNoProduct) {
  const std::regex product("veltrin", std::regex::icase);
  const std::string shell = test_support::source_dir() + "/desktop/src/shell";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(shell)) {
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      EXPECT_FALSE(std::regex_search(line, product)) << entry.path().filename().string() << ":" << number << ": " << line;
    }
  }
  EXPECT_GT(files, 0u);
}

// What GLib hands out is held by the owners of shell/gobject_ptr.hpp, so an early return cannot
// leak it; a release written by hand elsewhere is one an early return can skip.
TEST(Layering, GLibValuesAreReleasedOnlyByTheirOwners) {
  const std::regex release(
      R"(\b(g_object_unref|g_free|g_error_free|g_bytes_unref|g_uri_unref|g_key_file_free|g_strfreev|)"
      R"(g_variant_unref|g_list_free|g_slist_free|g_main_loop_unref|g_mapped_file_unref|g_dir_close)\b)");
  const std::filesystem::path src = test_support::source_dir() + "/desktop/src";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file() || entry.path().filename() == "gobject_ptr.hpp") continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      EXPECT_FALSE(std::regex_search(line, release))
          << std::filesystem::relative(entry.path(), src).string() << ":" << number << ": " << line;
    }
  }
}

}  // namespace
