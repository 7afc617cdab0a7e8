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

}  // namespace
