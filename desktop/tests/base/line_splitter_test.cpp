#include "base/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds each read in turn, then ends the stream; returns every line or piece.
std::vector<std::string> split(std::size_t cap, const std::vector<std::string>& reads) {
  shell::LineSplitter splitter(cap);
  shell::LineRun run;
  for (const auto& read : reads) splitter.feed(read, run);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < run.size(); ++i) lines.emplace_back(run.line(i));
  if (auto rest = splitter.finish(); !rest.empty()) lines.push_back(std::move(rest));
  return lines;
}

TEST(LineSplitter, CutsLinesAndLongOnesIntoPiecesOfTheCap) {
  const struct {
    const char* what;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
  } cases[] = {
      {"at the cap, whole", {"abc\n"}, {"abc\n"}},
      {"one past, a piece and the rest", {"abcd\n"}, {"abcd", "\n"}},
      {"long, across reads", {"abcdef", "ghij", "k\nl"}, {"abcd", "efgh", "ijk\n", "l"}},
      {"pending joined with a later line feed", {"ab", "cd\n"}, {"abcd", "\n"}},
      {"carriage return when the read holds no line feed", {"ab\rcdefg\r"}, {"ab\r", "cdef", "g\r"}},
      {"carriage returns after the last line feed", {"a\rb\nc\rd\r", "e\r"}, {"a\rb\n", "c\r", "d\r", "e\r"}},
      {"a character is not cut", {"ab\xE2\x82\xAC" "cd"}, {"ab", "\xE2\x82\xAC" "c", "d"}},
      {"a character that fits stays", {"a\xC3\xA9" "bcd"}, {"a\xC3\xA9" "b", "cd"}},
      {"bytes that are not UTF-8 are cut anywhere", {"\x80\x80\x80\x80\x80"}, {"\x80\x80\x80\x80", "\x80"}},
      {"a lone lead byte at the start", {"\xF0" "abcd"}, {"\xF0" "abc", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(split(4, c.reads), c.lines);
  }
}

}  // namespace
