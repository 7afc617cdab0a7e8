#include "shell/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8Lossy, ReplacesEachIllFormedSubpartOnce) {
  const struct {
    const char* what;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"ASCII", "plain\n", "plain\n"},
      {"valid multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray bytes one by one", "a\xFF\xFE" "b", "a\uFFFD\uFFFD" "b"},
      {"truncated sequence as one", "\xE2\x82(", "\uFFFD("},
      {"truncated at the end", "ok\xF0\x9F\x98", "ok\uFFFD"},
      {"overlong form", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lone continuation", "\x80x", "\uFFFDx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shell::utf8_lossy(c.bytes), c.text);
    EXPECT_EQ(shell::is_utf8(c.bytes), c.bytes == c.text);
  }
}

}  // namespace
