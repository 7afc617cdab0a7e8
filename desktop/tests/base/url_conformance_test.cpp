// The URL parser and the URL pattern matcher against the standards' own test data, when a
// checkout of it sits beside the repository (shared/wpt). Every case our API can express must
// pass, except the known ones listed here with their reasons; a new failure is a regression.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/url.hpp"
#include "base/url_pattern.hpp"
#include "support/paths.hpp"

namespace {

using nlohmann::json;
using shell::Url;
using shell::UrlParts;
using shell::UrlPattern;

std::filesystem::path data_dir() {
  return std::filesystem::path(test_support::source_dir()).parent_path() / "shared" / "wpt";
}

// The data writes lone surrogates, which no UTF-8 text can hold; they read as U+FFFD, as a
// page's string would reach us.
std::string replace_lone_surrogates(const std::string& text) {
  auto surrogate_at = [&](std::size_t i, char low, char high) {
    return i + 6 <= text.size() && text[i] == '\\' && text[i + 1] == 'u' &&
           (text[i + 2] == 'd' || text[i + 2] == 'D') &&
           std::tolower(static_cast<unsigned char>(text[i + 3])) >= low &&
           std::tolower(static_cast<unsigned char>(text[i + 3])) <= high;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += "\\\\";
      ++i;
    } else if (surrogate_at(i, '8', 'b') && surrogate_at(i + 6, 'c', 'f')) {
      out += text.substr(i, 12);
      i += 11;
    } else if (surrogate_at(i, '8', 'f')) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<json> load(const std::string& name) {
  std::ifstream in(data_dir() / name);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return json::parse(replace_lone_surrogates(text));
}

#define LOAD_OR_SKIP(var, name)                                                        \
  auto var = load(name);                                                               \
  if (!var) GTEST_SKIP() << "no conformance data at " << (data_dir() / name).string() \
                         << " (a checkout of shared/ beside the repository)"

// Inputs whose expected result the data gets wrong: it predates the rule that encodes a space
// right before "?" or "#" in an opaque path, without which the href would not round-trip.
const std::set<std::string> k_stale_url_cases = {
    "non-special:opaque  ?hi",
    "non-special:opaque  #hi",
};

// The scheme of an input, as the parser would read it, or "" when it has none.
std::string scheme_of(std::string text) {
  std::string cleaned;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::size_t begin = 0;
  while (begin < cleaned.size() && static_cast<unsigned char>(cleaned[begin]) <= 0x20) ++begin;
  std::string scheme;
  for (std::size_t i = begin; i < cleaned.size(); ++i) {
    const char c = cleaned[i];
    if (c == ':') return scheme;
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (scheme.empty() || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return "";
    }
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return "";
}

// Our parser takes no base URL: a case with one is expressible only when the base cannot matter.
bool base_irrelevant(const json& test) {
  if (!test.contains("base") || test["base"].is_null()) return true;
  const std::string scheme = scheme_of(test["input"].get<std::string>());
  if (scheme.empty()) return false;
  const std::string base_scheme = scheme_of(test["base"].get<std::string>());
  static const std::set<std::string> special = {"http", "https", "ws", "wss", "ftp", "file"};
  return !(special.count(scheme) && scheme == base_scheme);
}

std::map<std::string, std::string> components(const Url& url) {
  std::string host = url.host().value_or("");
  const std::string port = url.port() ? std::to_string(*url.port()) : "";
  return {
      {"href", url.href()},
      {"protocol", url.scheme() + ":"},
      {"username", url.username()},
      {"password", url.password()},
      {"host", port.empty() ? host : host + ":" + port},
      {"hostname", host},
      {"port", port},
      {"pathname", url.pathname()},
      {"search", url.query() && !url.query()->empty() ? "?" + *url.query() : ""},
      {"hash", url.fragment() && !url.fragment()->empty() ? "#" + *url.fragment() : ""},
  };
}

// What went wrong with one case, or "" when it passed.
std::string check_url_case(const json& test) {
  const std::string input = test["input"];
  auto url = Url::parse(input);
  if (test.value("failure", false)) return url ? "parsed as " + url->href() : "";
  if (!url) return "failed: " + url.error().message;
  std::string problems;
  for (const auto& [name, value] : components(*url)) {
    if (test.contains(name) && test[name] != value) {
      problems += name + " is " + json(value).dump() + ", expected " + test[name].dump() + "; ";
    }
  }
  auto again = Url::parse(url->href());
  if (!again || again->href() != url->href()) problems += "href does not round-trip; ";
  return problems;
}

TEST(UrlConformance, ParsesTheStandardCases) {
  LOAD_OR_SKIP(data, "urltestdata.json");
  int run = 0;
  int passed = 0;
  for (const auto& test : *data) {
    if (!test.is_object() || !base_irrelevant(test)) continue;
    ++run;
    const std::string input = test["input"];
    const std::string problem = check_url_case(test);
    if (problem.empty()) {
      ++passed;
      EXPECT_FALSE(k_stale_url_cases.count(input)) << "a known failure passes now: " << json(input);
    } else if (!k_stale_url_cases.count(input)) {
      ADD_FAILURE() << json(input).dump() << ": " << problem;
    }
  }
  std::cout << passed << " of " << run << " cases pass\n";
  EXPECT_GT(run, 0);
}

TEST(UrlConformance, ConvertsInternationalHosts) {
  LOAD_OR_SKIP(data, "toascii.json");
  for (const auto& test : *data) {
    if (!test.is_object()) continue;
    const std::string input = test["input"];
    auto url = Url::parse("https://" + input + "/x");
    if (test["output"].is_null()) {
      EXPECT_FALSE(url) << json(input).dump() << " gave host " << url->host().value_or("");
    } else if (!url) {
      ADD_FAILURE() << json(input).dump() << ": " << url.error().message;
    } else {
      EXPECT_EQ(url->host().value_or(""), test["output"].get<std::string>()) << json(input).dump();
    }
  }
}

// The host conversion's own cases, for runs without the data: joiners kept and checked, bidi
// checked, and the hyphens, symbols and lengths that DNS lookups refuse but URLs allow.
TEST(UrlConformance, InternationalHostsKeepJoinersAndCheckThem) {
  const struct {
    const char* host;
    const char* ascii;  // nullptr: refused
  } cases[] = {
      {"\u0DC1\u0DCA\u200D\u0DBB\u0DD3", "xn--10cl1a0b660p"},  // a joiner after a virama stays
      {"\u200D.example", nullptr},                               // nor anywhere else
      {"xn--1ug.example", nullptr},                               // nor when encoded
      {"\u064Aa", nullptr},                                      // bidi rule
      {"xn--a-yoc", nullptr},
      {"B\u00FCcher.Example", "xn--bcher-kva.example"},
      {"a\u2020--", "xn--a---kp0a"},
      {"-x.\u00DF", "-x.xn--zca"},
      {"\u2603", "xn--n3h"},
      {"a\u02B9b", "xn--ab-2nb"},
      {"xn--zca.\u00DF", "xn--zca.xn--zca"},
      {"xn--a", nullptr},
      {"xn--te\u0161la", nullptr},
      {"\uFFFD.com", nullptr},
      {"x01234567890123456789012345678901234567890123456789012345678901\u2020",
       "xn--x01234567890123456789012345678901234567890123456789012345678901-6963b"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(std::string("https://") + c.host + "/");
    if (!c.ascii) {
      EXPECT_FALSE(url) << c.host << " gave " << url->href();
    } else if (!url) {
      ADD_FAILURE() << c.host << ": " << url.error().message;
    } else {
      EXPECT_EQ(url->host().value_or(""), c.ascii) << c.host;
    }
  }
}

// ---- URL patterns ------------------------------------------------------------------------------

const char* const k_component_names[] = {"protocol", "username", "password", "hostname",
                                         "port",     "pathname", "search",   "hash"};

// A pattern given as components, written as one pattern string; nullopt when one string cannot
// say it (a base URL, a relative path, a query after a path that would take its "?" as a
// modifier). A missing path, query or fragment is "*" both in the data and in our patterns.
std::optional<std::string> pattern_text(const json& pattern) {
  if (pattern.is_string()) return pattern.get<std::string>();
  if (!pattern.is_object() || pattern.contains("baseURL")) return std::nullopt;
  auto part = [&](const char* name) {
    return pattern.contains(name) ? pattern[name].get<std::string>() : std::string("*");
  };
  // Characters that end the host in a string, or that a host setter would drop or cut at.
  if (part("hostname").find_first_of("#/?@\\\t\n\r") != std::string::npos) return std::nullopt;
  std::string out = part("protocol") + "://";
  if (pattern.contains("username") || pattern.contains("password")) {
    const std::string password = part("password");
    const auto first = static_cast<unsigned char>(password.empty() ? '0' : password[0]);
    if (std::isalpha(first) || first == '_' || first == '$' || first >= 0x80) {
      return std::nullopt;  // after ":" it would read as a group name
    }
    out += part("username") + ":" + password + "@";
  }
  out += part("hostname");
  const std::string port = part("port");
  if (!port.empty()) out += ":" + port;
  std::string path = pattern.contains("pathname") ? part("pathname") : "";
  if (path == "*") path.clear();
  if (!path.empty() && path[0] != '/') return std::nullopt;
  out += path;
  if (pattern.contains("search")) {
    const char last = path.empty() ? (port.empty() ? '\0' : port.back()) : path.back();
    if (last == ')' || last == '}' || last == '*' || last == '_' || std::isalnum(static_cast<unsigned char>(last))) {
      return std::nullopt;
    }
    out += "?" + part("search");
  }
  if (pattern.contains("hash")) out += "#" + part("hash");
  return out;
}

// Our patterns read a missing, empty or "/" path and an empty query or fragment as "*": a wider
// pattern than the standard's, so only the standard's matches can be checked then.
bool widened_by_our_rule(const json& test) {
  // Cases that only check an error carry no expected_obj; a const [] on a missing key is undefined.
  if (!test.contains("expected_obj") || !test["expected_obj"].is_object()) return false;
  const json& expected = test["expected_obj"];
  auto is = [&](const char* name, std::initializer_list<const char*> values) {
    if (!expected.contains(name)) return false;
    for (const char* value : values) {
      if (expected[name] == value) return true;
    }
    return false;
  };
  if (is("pathname", {"", "/"}) || is("search", {""}) || is("hash", {""})) return true;
  const json& pattern = test["pattern"][0];
  if (pattern.is_object()) {
    for (const char* name : {"pathname", "search", "hash"}) {
      if (pattern.contains(name) && (pattern[name] == "" || pattern[name] == "/")) return true;
    }
  }
  if (test.contains("exactly_empty_components")) {
    for (const auto& name : test["exactly_empty_components"]) {
      if (name == "pathname" || name == "search" || name == "hash") return true;
    }
  }
  return false;
}

// An input given as components, as our matcher sees it. With a scheme they make a URL (a
// stand-in host when none is given), which canonicalises them, and a URL that does not parse
// matches nothing, as in the standard; without one, the expected match holds the canonical
// form, and plain ASCII is taken as it is. nullopt when none of that applies.
std::optional<std::optional<UrlParts>> input_parts(const json& input, const json& expected_match) {
  if (!input.is_object() || input.contains("baseURL")) return std::nullopt;
  auto given = [&](const char* name) {
    return input.contains(name) ? input[name].get<std::string>() : std::string();
  };
  if (input.contains("protocol")) {
    const std::string path = given("pathname");
    if (!path.empty() && path[0] != '/') return std::nullopt;
    std::string url = given("protocol") + "://";
    if (input.contains("username") || input.contains("password")) {
      url += given("username") + ":" + given("password") + "@";
    }
    url += input.contains("hostname") ? given("hostname") : "stand-in.invalid";
    if (input.contains("port")) url += ":" + given("port");
    url += path;
    if (input.contains("search")) url += "?" + given("search");
    if (input.contains("hash")) url += "#" + given("hash");
    auto parts = shell::parse_url(url);
    if (!parts) return std::optional<UrlParts>();
    if (!input.contains("hostname")) parts->hostname.clear();
    if (!input.contains("pathname")) parts->pathname.clear();
    return std::optional<UrlParts>(parts);
  }
  std::map<std::string, std::string> values;
  for (const char* name : k_component_names) {
    if (expected_match.is_object()) {
      if (expected_match.contains(name)) values[name] = expected_match[name]["input"];
    } else if (input.contains(name)) {
      values[name] = input[name];
      for (unsigned char c : values[name]) {
        if (c <= 0x20 || c >= 0x7f || (name == std::string("port") && !std::isdigit(c))) {
          return std::nullopt;
        }
      }
    }
  }
  return std::optional<UrlParts>(UrlParts{values["protocol"], values["username"],
                                          values["password"], values["hostname"], values["port"],
                                          values["pathname"], values["search"], values["hash"]});
}

struct KnownPatternFailure {
  const char* pattern;  // the pattern as our matcher reads it
  const char* reason;
};

// Cases our matcher gets wrong in the safe direction: it refuses a pattern the standard
// accepts, or misses a match the standard finds.
const KnownPatternFailure k_known_pattern_failures[] = {
    {"http://*:80 ", "a port pattern is digits only; the standard reads the digits before the space"},
    {"https://{sub.}?example{.com/}foo", "a group that holds the \"/\" ending the host is refused"},
    {"https\\:foo\\:bar@example.com", "a user and host after a special scheme need \"//\""},
    {"*://*:*/([[a-z]--a])", "class set operations are beyond the regex library"},
    {"*://*:*/([\\d&&[0-1]])", "class set operations are beyond the regex library"},
};

const char* known_pattern_failure(const std::string& pattern) {
  for (const auto& known : k_known_pattern_failures) {
    if (pattern == known.pattern) return known.reason;
  }
  return nullptr;
}

TEST(UrlPatternConformance, MatchesTheStandardCases) {
  LOAD_OR_SKIP(data, "urlpatterntestdata.json");
  int run = 0;
  int passed = 0;
  std::set<std::string> known_seen;
  for (const auto& test : *data) {
    if (test["pattern"].size() != 1) continue;  // a base URL or options
    const auto text = pattern_text(test["pattern"][0]);
    if (!text) continue;
    const bool error_expected = test.value("expected_obj", json()) == "error";
    const bool widened = widened_by_our_rule(test);
    const json inputs = test.value("inputs", json::array());
    std::optional<UrlParts> parts;
    std::optional<std::string> url;
    bool unparsable = false;
    if (inputs.size() == 1 && inputs[0].is_string()) {
      url = inputs[0].get<std::string>();
    } else if (inputs.size() == 1) {
      auto given = input_parts(inputs[0], test.value("expected_match", json()));
      if (!given) continue;
      parts = *given;
      unparsable = !parts;
    } else if (!inputs.empty()) {
      continue;  // a base URL for the input
    }
    const bool standard_matches = test.value("expected_match", json()).is_object();
    const bool has_input = url || parts || unparsable;
    if (widened && !standard_matches && has_input) continue;

    ++run;
    auto pattern = UrlPattern::parse(*text);
    std::string problem;
    bool widens = false;
    if (error_expected) {
      if (pattern) problem = "accepted, the standard refuses it";
    } else if (!pattern) {
      problem = "refused: " + pattern.error().message;
    } else if (has_input) {
      const bool matches = url ? pattern->matches(*url) : parts && pattern->matches(*parts);
      if (matches != standard_matches) {
        widens = matches;
        problem = matches ? "matches, the standard does not" : "misses the standard's match";
      }
    }
    if (problem.empty()) {
      ++passed;
      continue;
    }
    const std::string where = json(*text).dump() + (url ? " with " + json(*url).dump() : "");
    const char* reason = known_pattern_failure(*text);
    if (widens || !reason) {
      ADD_FAILURE() << where << ": " << problem;
    } else {
      known_seen.insert(*text);
    }
  }
  for (const auto& known : k_known_pattern_failures) {
    EXPECT_TRUE(known_seen.count(known.pattern)) << "a known failure passes now: " << known.pattern;
  }
  std::cout << passed << " of " << run << " cases pass\n";
  EXPECT_GT(run, 0);
}

}  // namespace
