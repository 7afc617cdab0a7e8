#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "support/paths.hpp"

namespace {

// Dependencies point one way: base/ needs nothing of ours nor of GTK or WebKit, shell/ builds on
// base/, app/ and update/ on both, and update/ takes configuration values as arguments instead of
// reaching into app/.
TEST(Layering, IncludesPointOneWay) {
  const struct {
    const char* dir;
    std::regex forbidden;
  } rules[] = {
      {"base", std::regex(R"(^\s*#\s*include\s*("(shell|app|update)/|<(gtk|gdk|webkit2|libsoup|jsc)/))")},
      {"shell", std::regex(R"(^\s*#\s*include\s*"(app|update)/)")},
      {"update", std::regex(R"(^\s*#\s*include\s*"app/)")},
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
// by app/ and update/.
TEST(Layering, ShellNamesNoProduct) {
  const std::regex product("veltrin", std::regex::icase);
  for (const char* dir : {"base", "shell"}) {
    const std::string folder = test_support::source_dir() + "/desktop/src/" + dir;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        EXPECT_FALSE(std::regex_search(line, product))
            << dir << "/" << entry.path().filename().string() << ":" << number << ": " << line;
      }
    }
    EXPECT_GT(files, 0u) << dir;
  }
}

// A file's name says what it is wherever it is named, in a stack trace or a build log.
TEST(Layering, FileNamesAreUniqueAcrossFolders) {
  const std::filesystem::path src = test_support::source_dir() + "/desktop/src";
  std::map<std::string, std::filesystem::path> seen;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto [at, fresh] = seen.emplace(entry.path().filename().string(), entry.path());
    EXPECT_TRUE(fresh) << std::filesystem::relative(at->second, src).string() << " and "
                       << std::filesystem::relative(entry.path(), src).string();
  }
}

// What GLib hands out is held by the owners of base/gobject_ptr.hpp, so an early return cannot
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
