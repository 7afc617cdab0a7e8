// Absolute URLs after the WHATWG URL Standard: the basic parser without a base URL, and the
// serialisation that browsers and pages produce. Pure, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace shell {

class Url {
 public:
  // Parses input as an absolute URL. Invalid UTF-8 reads as U+FFFD. Fails with a one-line
  // reason ("relative URL without a base", "invalid port number", ...).
  static Result<Url> parse(std::string_view input);

  const std::string& scheme() const { return m_scheme; }  // lower case, without ":"
  const std::string& username() const { return m_username; }
  const std::string& password() const { return m_password; }
  // The serialised host ("example.com", "127.0.0.1", "[::1]", "" for file URLs), or nullopt
  // when the URL has no host ("mailto:x").
  const std::optional<std::string>& host() const { return m_host; }
  // Absent when not given or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return m_port; }
  // "/a/b" for hierarchical URLs; the opaque path as is otherwise ("x@y" of "mailto:x@y").
  std::string pathname() const;
  bool has_opaque_path() const { return m_opaque_path.has_value(); }
  const std::optional<std::string>& query() const { return m_query; }        // without "?"
  const std::optional<std::string>& fragment() const { return m_fragment; }  // without "#"
  bool is_special() const;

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
