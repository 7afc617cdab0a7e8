#include <gtest/gtest.h>

#include "base/url_pattern.hpp"

namespace {

using shell::UrlPattern;

TEST(UrlPattern, MatchesPagesByComponent) {
  const struct {
    const char* pattern;
    const char* url;
    bool matches;
  } cases[] = {
      // An origin alone admits every path, query and fragment, on exactly that host and port.
      {"http://127.0.0.1:8686", "http://127.0.0.1:8686/", true},
      {"http://127.0.0.1:8686", "http://127.0.0.1:8686/a/b?x=1#y", true},
      {"http://127.0.0.1:8686", "http://127.0.0.1:8687/", false},
      {"http://127.0.0.1:8686", "http://127.0.0.1/", false},
      {"http://127.0.0.1:8686", "https://127.0.0.1:8686/", false},
      {"http://127.0.0.1:8686", "http://127.0.0.2:8686/", false},
      {"http://127.0.0.1:8686", "http://[::1]:8686/", false},
      {"http://127.0.0.1:8686", "http://localhost:8686/", false},
      {"http://127.0.0.1:8686", "http://127.0.0.1:8686@evil.example/", false},
      // A backslash ends the authority of a special URL, as in the browser: the host is evil.test.
      {"http://granted.test", "http://evil.test\\@granted.test/", false},
      {"http://evil.test", "http://evil.test\\@granted.test/", true},
      {"http://127.0.0.1:8686", "http://evil.example/#http://127.0.0.1:8686", false},
      {"http://127.0.0.1:8686", "http://127.0.0.1.evil.example:8686/", false},
      // Hosts compare in their canonical form, never through a name lookup.
      {"http://127.0.0.1:8686", "http://127.1:8686/", true},
      {"http://127.0.0.1:8686", "http://0x7f.0.0.1:8686/", true},
      {"http://localhost:8686", "http://LocalHost:8686/x", true},
      {"http://[::1]:8686", "http://[0:0::1]:8686/", true},
      {"http://[::1]:8686", "http://127.0.0.1:8686/", false},
      // "/" as the path reads as every path, as does a missing one.
      {"http://127.0.0.1:8686/", "http://127.0.0.1:8686/deep/page", true},
      // A default port is no port; a host without a port means the default one.
      {"https://example.com:443", "https://example.com/", true},
      {"https://example.com", "https://example.com:8443/", false},
      {"http://127.0.0.1:*", "http://127.0.0.1:1234/", true},
      // Ports compare as numbers, as the URL parser writes them.
      {"http://127.0.0.1:0686", "http://127.0.0.1:686/", true},
      {"http://127.0.0.1:0686", "http://127.0.0.1:0686/", true},
      {"http://127.0.0.1:000080", "http://127.0.0.1/", true},
      // Pattern syntax in the components.
      {"https://*.example.com", "https://a.b.example.com/", true},
      {"https://*.example.com", "https://example.com.evil/", false},
      {"https://example.com/app/*", "https://example.com/app/x/y", true},
      {"https://example.com/app/*", "https://example.com/other", false},
      {"https://example.com/:id", "https://example.com/42", true},
      {"https://example.com/:id", "https://example.com/42/x", false},
      {"https://example.com/books/:id?", "https://example.com/books", true},
      {"https://example.com/books/:id?", "https://example.com/books/7", true},
      {"https://example.com/(\\d+)", "https://example.com/12", true},
      {"https://example.com/(\\d+)", "https://example.com/ab", false},
      {"https://example.com/{item/}?end", "https://example.com/end", true},
      {"https://example.com/{item/}?end", "https://example.com/item/end", true},
      {"https://example.com?q=1", "https://example.com/any?q=1", true},
      {"https://example.com?q=1", "https://example.com/any?q=2", false},
      {"https://example.com/\\:literal", "https://example.com/:literal", true},
      {"mailto:*", "mailto:someone@example.com", true},
      // ":name*" is zero or more segments, not a name and a wildcard.
      {"https://example.com/foo/:bar*", "https://example.com/foo/a/b", true},
      {"https://example.com/foo/:bar*", "https://example.com/foo/", false},
      // Only a whole port pattern equal to the default port means no port.
      {"http://*:80{20}?", "http://host:8020/", true},
      {"http://*:80{20}?", "http://host/", false},
      // Fixed text is canonical as in a URL; an escaped separator still separates.
      {"https://example.com/foo/../bar", "https://example.com/bar", true},
      {"https://example.com/*./..", "https://example.com/x", true},
      {"https://caf\u00E9@example.com", "https://caf\u00E9@example.com/", true},
      {"https://user\\:pw@example.com", "https://user:pw@example.com/", true},
      // Not URLs at all.
      {"http://127.0.0.1:8686", "127.0.0.1:8686", false},
      {"http://127.0.0.1:8686", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.url);
    auto pattern = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << pattern.error().message;
    EXPECT_EQ(pattern->matches(std::string_view(c.url)), c.matches);
  }
}

// Patterns whose regular expressions repeat a repeat, and URLs long enough that a backtracking
// matcher would take ages or recurse through the stack: every row has to finish.
TEST(UrlPattern, FinishesOnRepeatedRepeatsAndLongUrls) {
  const std::string granted = "https://example.com/app/";
  const struct {
    const char* pattern;
    std::string url;
    bool matches;
  } cases[] = {
      // Found by the fuzzer: ":d+" repeats a lazy run of any characters, and no path ends in ")".
      {"http::d+)", "http:/p/[::1]hthttp://127.0.0.1:8686\nhtpspt:", false},
      {"http::d+)", "http:/p/" + std::string(100000, 'a'), false},
      {"http::d+)", "http:/p/" + std::string(100000, 'a') + ")", true},
      {"http://h/:d*x", "http://h/" + std::string(100000, 'a'), false},
      {"https://example.com/((?:a+)+)b", "https://example.com/" + std::string(100000, 'a'), false},
      {"https://example.com/((?!admin)[a-z]+)", "https://example.com/" + std::string(100000, 'a'), true},
      {"https://example.com/((?!admin)[a-z]+)", "https://example.com/admin", false},
      // Up to the longest URL a browser loads; a longer one matches nothing.
      {"https://example.com/app/*", granted + std::string(shell::k_max_url_length - granted.size(), 'a'), true},
      {"https://example.com/app/*", granted + std::string(shell::k_max_url_length - granted.size() + 1, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.url.substr(0, 60) + " (" + std::to_string(c.url.size()) + ")");
    auto pattern = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << pattern.error().message;
    EXPECT_EQ(pattern->matches(std::string_view(c.url)), c.matches);
  }
}

TEST(UrlPattern, RefusesMalformedPatterns) {
  const struct {
    const char* pattern;
    const char* message;
  } cases[] = {
      {"127.0.0.1:8686", "invalid URL pattern 127.0.0.1:8686: invalid scheme"},
      {"no-scheme", "invalid URL pattern no-scheme: the pattern has no scheme"},
      {"http://host:80x", "invalid URL pattern http://host:80x: invalid port"},
      {"http://host:99999", "invalid URL pattern http://host:99999: invalid port"},
      {"http://exa mple.com", "invalid URL pattern http://exa mple.com: invalid host"},
      {"https://example.com/:id/:id", "invalid URL pattern https://example.com/:id/:id: duplicate group name id"},
      {"https://example.com/(", "invalid URL pattern https://example.com/(: invalid regular expression group"},
      {"https://example.com/{a", "invalid URL pattern https://example.com/{a: unclosed group"},
      {"https://example.com/([a-)", "invalid URL pattern https://example.com/([a-): invalid regular expression"},
      {"https://example.com/(\\m)", "invalid URL pattern https://example.com/(\\m): invalid regular expression"},
      {"https://{[\\:x\\::n]}", "invalid URL pattern https://{[\\:x\\::n]}: invalid host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto pattern = UrlPattern::parse(c.pattern);
    ASSERT_FALSE(pattern);
    EXPECT_EQ(pattern.error().message, c.message);
  }
}

TEST(UrlPattern, ParsesUrlsIntoCanonicalComponents) {
  auto parts = shell::parse_url("HTTP://User:Pw@EXAMPLE.com:80/a%20b?x=%2F#frag");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->protocol, "http");
  EXPECT_EQ(parts->username, "User");
  EXPECT_EQ(parts->password, "Pw");
  EXPECT_EQ(parts->hostname, "example.com");
  EXPECT_EQ(parts->port, "");
  EXPECT_EQ(parts->pathname, "/a%20b");
  EXPECT_EQ(parts->search, "x=%2F");
  EXPECT_EQ(parts->hash, "frag");

  auto bare = shell::parse_url("http://[::1]:8686");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->hostname, "[::1]");
  EXPECT_EQ(bare->port, "8686");
  EXPECT_EQ(bare->pathname, "/");

  EXPECT_FALSE(shell::parse_url("http://256.0.0.1/"));  // ends in a number, so it must be IPv4
}

TEST(GlobMatches, MatchesShellStyleAndStarCrossesSlashes) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"main", "main", true},       {"main", "main2", false},        {"main", "Main", false},
      {"dash-*", "dash-1", true},   {"dash-?", "dash-12", false},    {"https://*", "https://a/b?c", true},
      {"https://*", "http://a", false}, {"mailto:*", "mailto:", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(shell::glob_matches(c.pattern, c.text), c.matches);
  }
  using namespace std::string_view_literals;
  EXPECT_FALSE(shell::glob_matches("main", "main\0x"sv));
  EXPECT_FALSE(shell::glob_matches("https://*", "https://a\0b"sv));
}

}  // namespace
