/*
 * Runs tables of byte strings through two UTF-8 repairs, one replacing each ill-formed subpart and
 * one each bad byte, and compares the second with GLib on random input too. Code points and
 * trimming get direct checks.
 */
#include "base/utf8.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace {

// E2 82 begins a valid character, so the pair becomes one U+FFFD; C0 can begin none and A0 cannot
// follow ED, so those bytes are replaced singly.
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
      {"a stray byte after a long ASCII run", "0123456789abcdef\xFF" "0123456789", "0123456789abcdef\uFFFD" "0123456789"},
      {"a character across eight-byte words", "0123456\xE2\x82\xAC" "0123456789", "0123456\xE2\x82\xAC" "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shell::utf8_lossy(c.bytes), c.text);
    // Input is valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(shell::is_utf8(c.bytes), c.bytes == c.text);
  }
}

TEST(Utf8ReplacingBytes, ReplacesEachBadByteAndNulAsGLibDoes) {
  const struct {
    const char* what;
    // The NUL row gives its length, since a plain literal would end at the NUL.
    std::string bytes;
    std::string text;
  } cases[] = {
      {"valid kept", "a\xC3\xA9", "a\xC3\xA9"},
      {"truncated sequence byte by byte", "\xE2\x82(", "\uFFFD\uFFFD("},
      {"NUL", std::string("a\0b", 3), "a\uFFFD" "b"},
      {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shell::utf8_replacing_bytes(c.bytes), c.text);
  }
  // Key files and sidecar output once went through GLib's own repair: the same text for any bytes.
  std::mt19937 random(13);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(random() % 12, '\0');
    // About three in four bytes fall in 0x80 to 0xF7, so broken multi-byte sequences are frequent;
    // the rest can be any byte, NUL included.
    for (char& b : bytes) b = static_cast<char>(random() % 4 == 0 ? random() % 0x100 : 0x80 + random() % 0x78);
    // The explicit length carries GLib past embedded NULs; the result is ours to free.
    const std::unique_ptr<gchar, decltype(&g_free)> glib(
        g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())), g_free);
    ASSERT_EQ(shell::utf8_replacing_bytes(bytes), std::string(glib.get())) << round;
  }
}

TEST(Utf8CodePoints, ReadsIllFormedSubpartsAsOneReplacementEach) {
  EXPECT_EQ(shell::utf8_code_points("a\xE2\x82(\xF0\x9F\x98\x80\xC0"), U"a\uFFFD(\U0001F600\uFFFD");
}

TEST(TrimUnicodeWhiteSpace, TakesWideSpacesOffBothEnds) {
  EXPECT_EQ(shell::trim_unicode_white_space("\u3000\u00A0 8080\u2029\t"), "8080");
  // With white space alone, both ends meet and nothing is left.
  EXPECT_EQ(shell::trim_unicode_white_space("\u2003"), "");
}

}  // namespace
