// URL patterns and globs: first line the pattern, the rest the URL it is matched against.
#include "fuzz.hpp"
#include "shell/url_pattern.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [pattern, url] = fuzz::split_line(fuzz::text(data, size));
  (void)shell::glob_matches(pattern, url);
  auto parsed = shell::UrlPattern::parse(pattern);
  if (!parsed) return 0;
  (void)parsed->matches(url);
  // A pattern that is itself a plain http URL matches that URL.
  const bool plain = (pattern.starts_with("http://") || pattern.starts_with("https://")) &&
                     pattern.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.:/-") == std::string_view::npos;
  if (plain && shell::parse_url(pattern)) fuzz::require(parsed->matches(pattern), "a plain URL pattern matches its URL");
  return 0;
}
