// Absolute URLs after the WHATWG URL Standard: the basic parser without a base URL, and the
// serialisation that browsers and pages produce. Pure, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace shell {

class Url {
 public:
  // Parses input as an absolute URL. Invalid UTF-8 reads as U+FFFD. Fails with a one-line
  // reason ("relative URL without a base", "invalid port number", ...).
  static Result<Url> parse(std::string_view input);

  // The one rule set for URL text that the shell accepts from pages or hands on (windows, the
  // opener): parse(), and also refused is what parse() would silently repair and other readers
  // take differently: bytes that are not UTF-8, control characters (tabs and newlines included),
  // leading or trailing spaces, a "%" not followed by two hex digits, an escaped NUL ("%00"), and
  // escapes that stand for bytes that are not UTF-8 ("%C3" alone), backslashes in a web URL, more
  // than one "@" before the host, and a host of another scheme that is not ASCII.
  static Result<Url> parse_strict(std::string_view input);

  // The lower-cased scheme of text that starts like an absolute URL ("HTTP:x" gives "http"),
  // whether or not the rest parses; nullopt for a relative reference ("/a", "a/b:c").
  static std::optional<std::string> scheme_of(std::string_view input);

  const std::string& scheme() const { return m_scheme; }  // lower case, without ":"
  const std::string& username() const { return m_username; }
  const std::string& password() const { return m_password; }
  // The serialised host ("example.com", "127.0.0.1", "[::1]", "" for file URLs), or nullopt
  // when the URL has no host ("mailto:x").
  const std::optional<std::string>& host() const { return m_host; }
  // Absent when not given or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return m_port; }
  // The port a connection goes to: the given one, else the scheme's default (nullopt for none).
  std::optional<std::uint16_t> port_or_default() const;
  // "/a/b" for hierarchical URLs; the opaque path as is otherwise ("x@y" of "mailto:x@y").
  std::string pathname() const;
  bool has_opaque_path() const { return m_opaque_path.has_value(); }
  const std::optional<std::string>& query() const { return m_query; }        // without "?"
  const std::optional<std::string>& fragment() const { return m_fragment; }  // without "#"
  bool is_special() const;

  // "scheme://host" with ":port" unless it is the scheme's default; nullopt for a URL without a
  // host ("about:blank", "data:..."), whose origin is opaque. A URL of any scheme with a host has
  // a tuple origin, as the pages of a registered scheme have in the webview; file URLs share one.
  // Two URLs are same-origin only when both origins are present and equal.
  std::optional<std::string> origin() const;
  bool same_origin(const Url& other) const;

  // The URL serialiser; parsing href() again gives the same URL.
  std::string href() const;

 private:
  friend class UrlParser;
  std::string m_scheme;
  std::string m_username;
  std::string m_password;
  std::optional<std::string> m_host;
  std::optional<std::uint16_t> m_port;
  std::vector<std::string> m_path;
  std::optional<std::string> m_opaque_path;
  std::optional<std::string> m_query;
  std::optional<std::string> m_fragment;
};

}  // namespace shell
