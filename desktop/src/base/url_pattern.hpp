// URL patterns for remote page origins, after the URL Pattern standard, and shell-style globs.
// Hosts are compared literally: no name is resolved, so "localhost" and "127.0.0.1" differ.
// Pure, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace shell {

// A URL split into the components patterns test, as the URL parser serialises them: lower-case
// scheme and host, IPv4 and IPv6 hosts in their standard notation (IPv6 in brackets), no port
// when it is the scheme's default, query and fragment without their "?" and "#".
struct UrlParts {
  std::string protocol;
  std::string username;
  std::string password;
  std::string hostname;
  std::string port;
  std::string pathname;
  std::string search;
  std::string hash;
};

// The longest URL patterns are matched against, 2 MiB: browsers refuse to load longer ones.
inline constexpr std::size_t k_max_url_length = 2 * 1024 * 1024;

// nullopt for text that is not an absolute URL, or is longer than k_max_url_length.
std::optional<UrlParts> parse_url(std::string_view url);

class UrlPattern {
 public:
  // Reads a pattern such as "http://127.0.0.1:8686" or "https://*.example.com/app/*". A missing
  // or empty path, or "/", matches every path; a missing or empty query or fragment matches every
  // query or fragment. A host without a port means the scheme's default port. The error says
  // what is wrong with the pattern.
  static Result<UrlPattern> parse(std::string_view pattern);

  bool matches(const UrlParts& url) const;
  bool matches(std::string_view url) const;  // false for an unparsable or too long URL

  const std::string& text() const { return m_text; }

  struct Component {
    enum class Kind { any, exact, regex } kind = Kind::any;
    std::string exact;
    std::regex regex;
    bool matches(const std::string& value) const;
  };

 private:
  std::string m_text;
  std::vector<Component> m_components;  // in the order of UrlParts' members
};

// A shell-style wildcard match ("*", "?", "[...]"); "*" also matches "/".
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace shell
