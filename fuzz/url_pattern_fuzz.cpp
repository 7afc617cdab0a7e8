// URL patterns and globs: first line the pattern, the rest the URL it is matched against.
#include <regex>

#include "fuzz.hpp"
#include "base/url_pattern.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [pattern, url] = fuzz::split_line(fuzz::text(data, size));
  (void)shell::glob_matches(pattern, url);
  auto parsed = shell::UrlPattern::parse(pattern);
  if (!parsed) return 0;
  (void)parsed->matches(url);
  // A pattern that is itself a plain http URL (a host, a port, a path of plain segments) matches
  // that URL.
  static const std::regex plain_url("https?://[a-z0-9.-]+(:[0-9]{1,5})?(/[a-z0-9-]*)*");
  if (std::regex_match(pattern.begin(), pattern.end(), plain_url) && shell::parse_url(pattern)) {
    fuzz::require(parsed->matches(pattern), "a plain URL pattern matches its URL");
  }
  return 0;
}
