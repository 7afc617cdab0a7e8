/*
 * Parses semantic versions strictly and puts them in order. parse_version drives a Parser from
 * left to right through three numbers and the optional pre-release and build parts, stopping at
 * the first error. compare_versions goes through the same parts in the same order and lets the
 * first difference decide, build metadata included. Comparison works on the stored pre-release and
 * build texts, splitting them at dots each time.
 */
#include "update/version.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace veltrin::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// Also true for an empty string; identifiers() refuses empty segments, so parsed versions do not
// reach that case.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Bytes outside printable ASCII are written in hex, so one byte of a multi-byte character, such as
// 0xc3, appears as '\xc3' and the message stays readable.
std::string quoted(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(c));
    return std::string("'") + buffer + "'";
  }
  return std::string("'") + c + "'";
}

// A cursor over borrowed text, which must outlive it. The position only moves forward, and after
// an error it may stand in the middle of a part, so the caller has to stop there.
class Parser {
 public:
  explicit Parser(std::string_view text) : m_text(text) {}

  shell::Result<std::uint64_t> number(const char* part) {
    if (m_pos >= m_text.size()) return shell::fail(std::string("unexpected end of input while parsing ") + part);
    if (!is_digit(m_text[m_pos])) {
      return shell::fail("unexpected character " + quoted(m_text[m_pos]) + " while parsing " + part);
    }
    const std::size_t start = m_pos;
    std::uint64_t value = 0;
    while (m_pos < m_text.size() && is_digit(m_text[m_pos])) {
      const std::uint64_t digit = static_cast<std::uint64_t>(m_text[m_pos] - '0');
      // Tests before multiplying, since unsigned overflow would wrap silently:
      // 18446744073709551615 is accepted, and the same number ending in 6 is refused.
      if (value > (UINT64_MAX - digit) / 10) return shell::fail(std::string("value of ") + part + " exceeds u64::MAX");
      value = value * 10 + digit;
      ++m_pos;
    }
    // Runs after the digits are read, so "0" passes and "01" fails, while a number that is too
    // large reports its size first.
    if (m_pos - start > 1 && m_text[start] == '0') return shell::fail(std::string("invalid leading zero in ") + part);
    return value;
  }

  // The argument names the part before the dot: "1x2" gives "unexpected character 'x' after major
  // version number".
  shell::Result<void> dot(const char* after) {
    if (m_pos >= m_text.size()) return shell::fail(std::string("unexpected end of input while parsing ") + after);
    if (m_text[m_pos] != '.') {
      return shell::fail("unexpected character " + quoted(m_text[m_pos]) + " after " + after);
    }
    ++m_pos;
    return {};
  }

  // Identifiers up to the next '+' (pre-release) or the end.
  shell::Result<std::string> identifiers(const char* part, bool numeric_leading_zero_allowed, char stop) {
    const std::size_t start = m_pos;
    std::size_t segment = m_pos;
    while (true) {
      // A stop of '\0' means no stop character; a second '+' inside build metadata then fails as
      // an unexpected character.
      const bool at_end = m_pos >= m_text.size() || (stop != '\0' && m_text[m_pos] == stop);
      if (at_end || m_text[m_pos] == '.') {
        const std::string_view piece = m_text.substr(segment, m_pos - segment);
        // Catches "1.0.0-", "a..b" and a trailing dot alike.
        if (piece.empty()) return shell::fail(std::string("empty identifier segment in ") + part);
        // Refuses "rc.01" but accepts "rc.0" and "rc.0a"; build metadata may keep its zeros.
        if (!numeric_leading_zero_allowed && piece.size() > 1 && piece[0] == '0' && all_digits(piece)) {
          return shell::fail(std::string("invalid leading zero in ") + part + " identifier");
        }
        // Leaves only after the tests above, so the last segment is checked like the others.
        if (at_end) break;
        ++m_pos;
        segment = m_pos;
        continue;
      }
      if (!is_identifier_char(m_text[m_pos])) {
        return shell::fail("unexpected character " + quoted(m_text[m_pos]) + " while parsing " + part);
      }
      ++m_pos;
    }
    return std::string(m_text.substr(start, m_pos - start));
  }

  bool take(char c) {
    if (m_pos < m_text.size() && m_text[m_pos] == c) {
      ++m_pos;
      return true;
    }
    return false;
  }
  bool done() const { return m_pos >= m_text.size(); }
  // Valid only while done() is false, as there is no bounds check.
  char current() const { return m_text[m_pos]; }

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

// Always returns at least one piece, and the pieces are views into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    pieces.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces;
}

// string_view::compare promises only a sign, so results are reduced to -1, 0 or 1.
int sign(int value) { return (value > 0) - (value < 0); }

int compare_bytes(std::string_view a, std::string_view b) { return sign(a.compare(b)); }

// All-digit identifiers of any length, by value.
int compare_numeric(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger, so "10" beats "9" with no conversion
  // that could overflow. Zero becomes empty text, below every other value.
  const auto strip = [](std::string_view s) {
    const std::size_t first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  const std::string_view sa = strip(a);
  const std::string_view sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
  return compare_bytes(sa, sb);
}

int compare_pre(std::string_view a, std::string_view b) {
  // A version without a pre-release is the higher one: 1.0.0-rc.1 comes before 1.0.0.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  const auto left = split_dots(a);
  const auto right = split_dots(b);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const bool ln = all_digits(left[i]);
    const bool rn = all_digits(right[i]);
    int order = 0;
    if (ln && rn) {
      order = compare_numeric(left[i], right[i]);
    } else if (ln != rn) {
      // A numeric identifier ranks below one with letters or hyphens, so "alpha.1" comes before
      // "alpha.beta".
      order = ln ? -1 : 1;
    } else {
      order = compare_bytes(left[i], right[i]);
    }
    if (order != 0) return order;
  }
  // When all shared identifiers are equal, the shorter list is lower: "alpha" before "alpha.1".
  return left.size() == right.size() ? 0 : (left.size() < right.size() ? -1 : 1);
}

int compare_build(std::string_view a, std::string_view b) {
  // The reverse of the pre-release rule: having no build metadata is lower, so 1.0.0 comes before
  // 1.0.0+1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  const auto left = split_dots(a);
  const auto right = split_dots(b);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    int order = 0;
    if (all_digits(left[i]) && all_digits(right[i])) {
      order = compare_numeric(left[i], right[i]);
      // Equal values: fewer leading zeros (the shorter text) is lower.
      if (order == 0 && left[i].size() != right[i].size()) order = left[i].size() < right[i].size() ? -1 : 1;
    } else {
      order = compare_bytes(left[i], right[i]);
    }
    if (order != 0) return order;
  }
  return left.size() == right.size() ? 0 : (left.size() < right.size() ? -1 : 1);
}

}  // namespace

std::string Version::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

shell::Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return shell::fail("empty string, expected a semver version");
  Parser parser(text);
  Version version;
  auto major = parser.number("major version number");
  if (!major) return major.error();
  if (auto d = parser.dot("major version number"); !d) return d.error();
  auto minor = parser.number("minor version number");
  if (!minor) return minor.error();
  if (auto d = parser.dot("minor version number"); !d) return d.error();
  auto patch = parser.number("patch version number");
  if (!patch) return patch.error();
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  // The hyphen is tried before '+', so in "1.0.0+a-b" the hyphen belongs to the build metadata.
  if (parser.take('-')) {
    auto pre = parser.identifiers("pre-release", false, '+');
    if (!pre) return pre.error();
    version.pre = std::move(*pre);
  }
  if (parser.take('+')) {
    auto build = parser.identifiers("build metadata", true, '\0');
    if (!build) return build.error();
    version.build = std::move(*build);
  }
  // Only a stray character right after the patch number gets here, as in "1.2.3x": the pre-release
  // part ends at '+' or the end, and build metadata runs to the end.
  if (!parser.done()) {
    return shell::fail("unexpected character " + quoted(parser.current()) + " after patch version number");
  }
  return version;
}

// Numbers are compared and not subtracted, as an unsigned difference would wrap. 1.9.0 comes
// before 1.10.0.
int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (const int pre = compare_pre(a.pre, b.pre); pre != 0) return pre;
  return compare_build(a.build, b.build);
}

// For versions made by parse_version this agrees with a nonzero compare_versions, without
// splitting any text.
bool differs(const Version& a, const Version& b) {
  return a.major != b.major || a.minor != b.minor || a.patch != b.patch || a.pre != b.pre ||
         a.build != b.build;
}

}  // namespace veltrin::update
