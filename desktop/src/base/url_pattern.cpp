/*
 * Compiles URL patterns into one matcher per URL component and tests URLs against them, with a
 * plain glob match besides. A pattern is first cut at its separators by split_pattern, on lenient
 * tokens; UrlPattern::parse then fills in what is missing and sends each piece through compile,
 * which tokenizes it again strictly, turns it into parts and picks the matcher. The encoders
 * rewrite fixed text into the form that Url gives its components, so both sides compare as plain
 * strings. A URL takes the path through parse_url into UrlParts. Pattern components and URL values
 * are paired by position alone, so both lists must keep the same order.
 */
#include "base/url_pattern.hpp"

#include <fnmatch.h>

#include <array>
#include <functional>
#include <cstdint>
#include <memory>

#include "base/url.hpp"

namespace shell {
namespace {

// ---- Hosts -------------------------------------------------------------------------------------

std::string ascii_lower(std::string_view text) {
  // Only A to Z change; bytes of UTF-8 characters pass through, and the locale plays no part.
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True for empty text, so callers that need at least one character test for that themselves.
bool all_of(std::string_view text, bool (*accept)(char)) {
  for (char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The cast matters where char is signed: without it the bytes of "é" would be negative, fall below
// 0x20 and be refused as control characters.
bool forbidden_host_char(char c) {
  static constexpr std::string_view k_forbidden = " #%/:<>?@[\\]^|";
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || k_forbidden.find(c) != std::string_view::npos;
}

// The host as a page URL would carry it ("127.1" is "127.0.0.1", "[0::1]" is "[::1]"), or
// nullopt when it is no valid host. Characters that would end the host are refused first, so
// the host cannot bring a path or a user along.
std::optional<std::string> canonical_host(std::string_view host) {
  // Has to come before front() and back(), which are undefined on an empty view.
  if (host.empty()) return std::string();
  // A single character cannot be both brackets, so when this holds the host has at least two
  // characters and size() - 2 below cannot wrap around.
  const bool ipv6 = host.front() == '[' && host.back() == ']';
  for (char c : ipv6 ? host.substr(1, host.size() - 2) : host) {
    // Only the text between the brackets is examined, so "[::1]" is tested as "::1": its colons
    // pass, while a further bracket inside is refused.
    if (forbidden_host_char(c) && !(ipv6 && c == ':')) return std::nullopt;
  }
  // The URL parser does the normalising. An http URL is used whatever the pattern's own scheme,
  // since a number such as "127.1" is read as an IPv4 address only under a special scheme.
  auto url = Url::parse("http://" + std::string(host) + "/");
  if (!url || !url->host()) return std::nullopt;
  return *url->host();
}

// Text rather than a number, because port components are compared as strings. Empty means that the
// scheme has no default known here.
std::string default_port(std::string_view protocol) {
  if (protocol == "http" || protocol == "ws") return "80";
  if (protocol == "https" || protocol == "wss") return "443";
  if (protocol == "ftp") return "21";
  return {};
}

// ---- Pattern strings ---------------------------------------------------------------------------

enum class TokenType { open, close, regexp, name, character, escaped, modifier, asterisk, end };

// The value leaves out the syntax around it: ":id" holds "id", "(a|b)" holds "a|b" and an escape
// holds the character after the backslash. The index still points at the first character of the
// syntax, so the source text can be cut out between two tokens.
struct Token {
  TokenType type;
  std::size_t index;  // where the token starts in the input
  std::string value;
};

// Bytes from 0x80 up count as letters, which keeps a UTF-8 name in one piece.
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}
// Digits are allowed only after the first character, so the colon in "localhost:8080" stays a
// plain character instead of starting a name.
bool is_name_part(char c) { return is_name_start(c) || is_digit(c); }

// Splits a pattern into tokens. Leniently (for a whole URL pattern, before it is cut into its
// components) a malformed construct becomes a plain character; strictly it is an error.
Result<std::vector<Token>> tokenize(std::string_view input, bool lenient) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  // In lenient mode just one character is consumed and the caller continues the loop, so the rest
  // of the broken construct is read again as ordinary tokens: "(?" becomes the character "(" and
  // then the modifier "?".
  auto invalid = [&](std::string_view what) -> std::optional<Error> {
    if (!lenient) return fail(std::string(what));
    tokens.push_back({TokenType::character, i, std::string(1, input[i])});
    ++i;
    return std::nullopt;
  };
  while (i < input.size()) {
    const char c = input[i];
    if (c == '*') {
      tokens.push_back({TokenType::asterisk, i, "*"});
      ++i;
    } else if (c == '+' || c == '?') {
      tokens.push_back({TokenType::modifier, i, std::string(1, c)});
      ++i;
    } else if (c == '\\') {
      if (i + 1 == input.size()) {
        if (auto error = invalid("trailing escape")) return *error;
        continue;
      }
      // Takes one byte. The other bytes of an escaped multi-byte character follow as character
      // tokens, and parse_parts joins them again.
      tokens.push_back({TokenType::escaped, i, std::string(1, input[i + 1])});
      i += 2;
    } else if (c == '{') {
      tokens.push_back({TokenType::open, i, "{"});
      ++i;
    } else if (c == '}') {
      tokens.push_back({TokenType::close, i, "}"});
      ++i;
    } else if (c == ':') {
      std::size_t end = i + 1;
      if (end < input.size() && is_name_start(input[end])) {
        while (end < input.size() && is_name_part(input[end])) ++end;
        tokens.push_back({TokenType::name, i, std::string(input.substr(i + 1, end - i - 1))});
        i = end;
      } else {
        tokens.push_back({TokenType::character, i, ":"});
        ++i;
      }
    } else if (c == '(') {
      // Scans ahead with j and leaves i alone until the group is known to be good, so that the
      // lenient fallback can resume right after the "(". The depth counts nested parentheses:
      // "(a(?:b)c)" gives "a(?:b)c".
      std::size_t j = i + 1;
      int depth = 1;
      std::string regexp;
      bool bad = j < input.size() && input[j] == '?';
      while (!bad && j < input.size()) {
        const char r = input[j];
        if (static_cast<unsigned char>(r) >= 0x80) {
          bad = true;
        } else if (r == '\\') {
          if (j + 1 == input.size()) {
            bad = true;
          } else {
            // An escape is copied as a pair, so "\)" does not close the group.
            regexp += input.substr(j, 2);
            j += 2;
          }
          continue;
        } else if (r == ')') {
          if (--depth == 0) {
            ++j;
            break;
          }
        } else if (r == '(') {
          ++depth;
          // A nested group must begin with "(?". A plain nested "(" would add a capture of its
          // own, and regex_source gives each group one.
          if (j + 1 == input.size() || input[j + 1] != '?') bad = true;
        }
        if (bad) break;
        regexp += r;
        ++j;
      }
      // Covers a refused construct, a group that is still open at the end of the input, and the
      // empty "()".
      if (bad || depth != 0 || regexp.empty()) {
        if (auto error = invalid("invalid regular expression group")) return *error;
        continue;
      }
      tokens.push_back({TokenType::regexp, i, regexp});
      i = j;
    } else {
      tokens.push_back({TokenType::character, i, std::string(1, c)});
      ++i;
    }
  }
  // The closing token carries the input's length as its index, which lets text be cut up to the
  // end, and it stops the loop in parse_parts.
  tokens.push_back({TokenType::end, input.size(), ""});
  return tokens;
}

enum class Modifier { none, optional, zero_or_more, one_or_more };
// A segment wildcard (":id") stops at the component's delimiter, a full wildcard ("*") runs over
// it, and regexp carries an expression from the pattern.
enum class PartType { fixed, regexp, segment_wildcard, full_wildcard };

// Prefix and suffix lie inside the reach of the modifier: in the path pattern "/:id?" the slash is
// the prefix and becomes optional together with the segment. The value stays empty for both
// wildcards.
struct Part {
  PartType type = PartType::fixed;
  Modifier modifier = Modifier::none;
  std::string value;  // fixed text or the regular expression
  std::string prefix;
  std::string suffix;
};

struct ComponentOptions {
  std::string delimiter;  // what a segment wildcard stops at
  std::string prefix;     // the character a group may take as its prefix
};

using Encoder = std::function<Result<std::string>(std::string_view)>;

// Makes fixed text stand for itself in a regular expression: "example.com" becomes "example\.com",
// whose dot no longer matches any character.
std::string escape_regex(std::string_view text) {
  static constexpr std::string_view k_special = ".+*?^${}()[]|/\\";
  std::string out;
  for (char c : text) {
    if (k_special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// At least one character is required, so an empty segment does not match. For a path this gives
// "[^\/]+?"; without a delimiter any characters are taken. add_part also compares expressions with
// this text to recognise a segment wildcard.
std::string segment_wildcard(const ComponentOptions& options) {
  if (options.delimiter.empty()) return "[\\s\\S]+?";
  return "[^" + escape_regex(options.delimiter) + "]+?";
}

// Parses one component's pattern into parts, encoding fixed text with the component's encoder.
Result<std::vector<Part>> parse_parts(std::string_view input, const ComponentOptions& options,
                                      const Encoder& encode) {
  auto tokenized = tokenize(input, false);
  if (!tokenized) return tokenized.error();
  const auto& tokens = *tokenized;
  std::vector<Part> parts;
  // Fixed text gathers here over several tokens and is encoded in one go, because the path encoder
  // can resolve "/a/../b" only when it sees the whole run.
  std::string pending;
  std::size_t index = 0;
  std::size_t next_numeric_name = 0;
  std::vector<std::string> names;

  // Consumes the current token only if it has the wanted type; otherwise returns null and moves
  // nothing, so the takes can be tried one after another. Reading tokens[index] stays in range
  // because the end token is consumed only by the last step of the main loop.
  auto take = [&](TokenType type) -> const Token* {
    if (tokens[index].type != type) return nullptr;
    return &tokens[index++];
  };
  // Directly after a group or wildcard an asterisk is a repeat, so in "**" the first is the
  // wildcard and the second its modifier.
  auto take_modifier = [&]() -> const Token* {
    if (auto* token = take(TokenType::modifier)) return token;
    return take(TokenType::asterisk);
  };
  // After a name, "*" is its modifier (":name*", zero or more segments), never a wildcard.
  auto take_regexp_or_wildcard = [&](const Token* name) -> const Token* {
    if (auto* token = take(TokenType::regexp)) return token;
    return name ? nullptr : take(TokenType::asterisk);
  };
  auto take_text = [&]() {
    std::string text;
    while (true) {
      const Token* token = take(TokenType::character);
      if (!token) token = take(TokenType::escaped);
      if (!token) return text;
      text += token->value;
    }
  };
  // Has to run before a group's part is appended, or the fixed text in front of it would end up
  // behind it.
  auto flush_pending = [&]() -> Result<void> {
    if (pending.empty()) return {};
    auto encoded = encode(pending);
    if (!encoded) return encoded.error();
    parts.push_back({PartType::fixed, Modifier::none, *encoded, "", ""});
    pending.clear();
    return {};
  };
  auto modifier_of = [](const Token* token) {
    if (!token) return Modifier::none;
    if (token->value == "?") return Modifier::optional;
    if (token->value == "*") return Modifier::zero_or_more;
    return Modifier::one_or_more;
  };
  auto add_part = [&](std::string prefix, const Token* name, const Token* regexp_or_wildcard,
                      std::string suffix, const Token* modifier_token) -> Result<void> {
    const Modifier modifier = modifier_of(modifier_token);
    // Braces around plain text without a modifier ("{abc}") only group, so the text joins its
    // neighbours. The suffix is empty here, because with no name or wildcard between them the
    // first take_text has already taken the whole text.
    if (!name && !regexp_or_wildcard && modifier == Modifier::none) {
      pending += prefix;
      return {};
    }
    if (auto flushed = flush_pending(); !flushed) return flushed;
    if (!name && !regexp_or_wildcard) {
      // An empty group such as "{}?" matches nothing in particular and leaves no part.
      if (prefix.empty()) return {};
      auto encoded = encode(prefix);
      if (!encoded) return encoded.error();
      parts.push_back({PartType::fixed, modifier, *encoded, "", ""});
      return {};
    }
    std::string regexp;
    if (!regexp_or_wildcard) {
      regexp = segment_wildcard(options);
    } else if (regexp_or_wildcard->type == TokenType::asterisk) {
      regexp = ".*";
    } else {
      regexp = regexp_or_wildcard->value;
    }
    PartType type = PartType::regexp;
    // The type is decided by the expression's text, not by how it was written: "(.*)" becomes a
    // full wildcard just as "*" does.
    if (regexp == segment_wildcard(options)) {
      type = PartType::segment_wildcard;
    } else if (regexp == ".*") {
      type = PartType::full_wildcard;
    }
    // A name cannot start with a digit, so these counted names never clash with written ones.
    // Names serve the duplicate check alone and are not stored in the part.
    const std::string part_name = name ? name->value : std::to_string(next_numeric_name++);
    for (const auto& seen : names) {
      if (seen == part_name) return fail("duplicate group name " + part_name);
    }
    names.push_back(part_name);
    auto encoded_prefix = encode(prefix);
    if (!encoded_prefix) return encoded_prefix.error();
    auto encoded_suffix = encode(suffix);
    if (!encoded_suffix) return encoded_suffix.error();
    // A bare full wildcard already matches any run, so a modifier on it ("**", "*+", "*?") adds
    // nothing but a nested repeat, which the regex engine backtracks through exponentially.
    const bool bare_wildcard = type == PartType::full_wildcard && encoded_prefix->empty() && encoded_suffix->empty();
    parts.push_back({type, bare_wildcard ? Modifier::none : modifier, type == PartType::regexp ? regexp : "",
                     *encoded_prefix, *encoded_suffix});
    return {};
  };

  while (index < tokens.size()) {
    // A character is taken first because it may be the prefix of a group right after it. If no
    // group follows, it is used as fixed text further down.
    const Token* character = take(TokenType::character);
    const Token* name = take(TokenType::name);
    const Token* regexp_or_wildcard = take_regexp_or_wildcard(name);
    if (name || regexp_or_wildcard) {
      std::string prefix = character ? character->value : "";
      // Only the component's own prefix character goes with the group. In the path "/users/:id?"
      // the fixed text is "/users" and the prefix "/", so "/users" matches as well as "/users/7".
      // In "/a:id" the "a" stays fixed text.
      if (!prefix.empty() && prefix != options.prefix) {
        pending += prefix;
        prefix.clear();
      }
      if (auto flushed = flush_pending(); !flushed) return flushed.error();
      const Token* modifier = take_modifier();
      if (auto added = add_part(prefix, name, regexp_or_wildcard, "", modifier); !added) {
        return added.error();
      }
      continue;
    }
    // An escaped character always lands here and so is never a prefix: in "\/:id?" the slash stays
    // required.
    const Token* fixed = character ? character : take(TokenType::escaped);
    if (fixed) {
      pending += fixed->value;
      continue;
    }
    // The order is fixed: text, a name or expression or both, text, then "}". Braces do not nest;
    // a second "{" is found where "}" is expected and fails as an unclosed group.
    if (take(TokenType::open)) {
      std::string prefix = take_text();
      const Token* group_name = take(TokenType::name);
      const Token* group_regexp = take_regexp_or_wildcard(group_name);
      std::string suffix = take_text();
      if (!take(TokenType::close)) {
        return fail("unclosed group");
      }
      const Token* modifier = take_modifier();
      if (auto added = add_part(prefix, group_name, group_regexp, suffix, modifier); !added) {
        return added.error();
      }
      continue;
    }
    // What remains is the end of the input or a token that cannot stand here, such as a "+" after
    // plain text or a stray "}".
    if (auto flushed = flush_pending(); !flushed) return flushed.error();
    if (!take(TokenType::end)) {
      return fail("unexpected '" + tokens[index].value + "'");
    }
  }
  return parts;
}

std::string modifier_text(Modifier modifier) {
  switch (modifier) {
    case Modifier::optional:
      return "?";
    case Modifier::zero_or_more:
      return "*";
    case Modifier::one_or_more:
      return "+";
    case Modifier::none:
      break;
  }
  return "";
}

// Builds one anchored expression from the parts. The path "/users/:id" gives
// "^\/users(?:\/([^\/]+?))$".
std::string regex_source(const std::vector<Part>& parts, const ComponentOptions& options) {
  std::string out = "^";
  for (const auto& part : parts) {
    const std::string modifier = modifier_text(part.modifier);
    if (part.type == PartType::fixed) {
      if (part.modifier == Modifier::none) {
        out += escape_regex(part.value);
      } else {
        // The non-capturing group makes the modifier apply to the whole text: "80{20}?" gives
        // "^80(?:20)?$", not an optional last digit.
        out += "(?:" + escape_regex(part.value) + ")" + modifier;
      }
      continue;
    }
    std::string regexp = part.value;
    if (part.type == PartType::segment_wildcard) regexp = segment_wildcard(options);
    if (part.type == PartType::full_wildcard) regexp = ".*";
    const bool repeated =
        part.modifier == Modifier::zero_or_more || part.modifier == Modifier::one_or_more;
    if (part.prefix.empty() && part.suffix.empty()) {
      // For a repeat the capture encloses the whole repetition; a modifier outside it would keep
      // only the last round.
      out += repeated ? "((?:" + regexp + ")" + modifier + ")" : "(" + regexp + ")" + modifier;
      continue;
    }
    const std::string prefix = escape_regex(part.prefix);
    const std::string suffix = escape_regex(part.suffix);
    if (!repeated) {
      out += "(?:" + prefix + "(" + regexp + ")" + suffix + ")" + modifier;
    } else {
      // Suffix and prefix together separate the rounds. The path part "/:p*" becomes
      // "(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))?", which matches "", "/a" and "/a/b" but not "/a/".
      // With "+" the final "?" is left out, so one round is required.
      out += "(?:" + prefix + "((?:" + regexp + ")(?:" + suffix + prefix + "(?:" + regexp +
             "))*)" + suffix + ")" + (part.modifier == Modifier::zero_or_more ? "?" : "");
    }
  }
  return out + "$";
}

// Patterns' regular expressions are read in the strict (unicode) mode, where an escape of a
// character without a meaning ("\\m") is an error; the regex library would take it as "m".
bool has_only_known_escapes(std::string_view regexp) {
  // Of the digits only 0 is listed, so back-references such as "\1" are refused too.
  static constexpr std::string_view k_known = "dDwWsSbBnrtfv0cxukpP^$\\.*+?()[]{}|/-";
  for (std::size_t i = 0; i < regexp.size(); ++i) {
    if (regexp[i] != '\\') continue;
    if (i + 1 == regexp.size() || k_known.find(regexp[i + 1]) == std::string_view::npos) return false;
    // Steps over the escaped character, so in "\\m" the second backslash is not taken for the
    // start of another escape.
    ++i;
  }
  return true;
}

// Picks the cheapest matcher that is still right: any for a lone "*", a string comparison for
// fixed text, and a regular expression for the rest. An empty pattern has no parts and becomes
// exact with "", which matches only an empty component.
Result<UrlPattern::Component> compile(std::string_view pattern, const ComponentOptions& options,
                                      const Encoder& encode) {
  using Kind = UrlPattern::Component::Kind;
  auto parts = parse_parts(pattern, options, encode);
  if (!parts) return parts.error();
  UrlPattern::Component component;
  if (parts->size() == 1 && (*parts)[0].type == PartType::full_wildcard &&
      (*parts)[0].modifier == Modifier::none && (*parts)[0].prefix.empty() &&
      (*parts)[0].suffix.empty()) {
    component.kind = Kind::any;
    return component;
  }
  bool fixed = true;
  for (const auto& part : *parts) {
    if (part.type != PartType::fixed || part.modifier != Modifier::none) fixed = false;
  }
  if (fixed) {
    component.kind = Kind::exact;
    // More than one fixed part is possible: "a{}?b" flushes "a" at the empty group and "b" at the
    // end, giving "ab".
    for (const auto& part : *parts) component.exact += part.value;
    return component;
  }
  component.kind = Kind::regex;
  for (const auto& part : *parts) {
    // Only expressions taken from the pattern need the test; the wildcards and the escapes around
    // fixed text are built here.
    if (part.type == PartType::regexp && !has_only_known_escapes(part.value)) {
      return fail("invalid regular expression");
    }
  }
  // The std::regex constructor reports a malformed expression by throwing; it becomes a Result
  // error here like the other failures.
  try {
    // The URL is a page's: the breadth-first matcher takes time polynomial in its length (linear
    // without lookaheads) and stack bounded by the pattern, where the backtracking one can take
    // exponential time and recurses once per character.
    component.regex = std::regex(regex_source(*parts, options),
                                 std::regex::ECMAScript | std::regex_constants::__polynomial);
  } catch (const std::regex_error&) {
    return fail("invalid regular expression");
  }
  return component;
}

// ---- Component encoders ------------------------------------------------------------------------

std::string percent_encode(std::string_view text, std::string_view also) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // Unsigned, so that the shift below gives an index from 0 to 15 also for bytes from 0x80 up.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || also.find(c) != std::string_view::npos) {
      out += '%';
      out += k_hex[byte >> 4];
      out += k_hex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string percent_encode_controls(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += c;
    } else {
      out += percent_encode(std::string_view(&c, 1), "");
    }
  }
  return out;
}

// Sees fixed pieces, not the whole scheme: "http{s}?" calls it with "http" and with "s". Empty
// text must pass, since add_part also encodes the empty prefix and suffix of a group.
Result<std::string> encode_protocol(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (!lower.empty() && !(lower[0] >= 'a' && lower[0] <= 'z')) return fail("invalid scheme");
  for (char c : lower) {
    if (!(c >= 'a' && c <= 'z') && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return fail("invalid scheme");
    }
  }
  return lower;
}

Result<std::string> encode_hostname(std::string_view text, bool ipv6) {
  std::string lower = ascii_lower(text);
  for (char c : lower) {
    const bool hex = is_digit(c) || (c >= 'a' && c <= 'f');
    if (ipv6 ? !(hex || c == '[' || c == ']' || c == ':') : forbidden_host_char(c)) {
      return fail("invalid host");
    }
  }
  return lower;
}

// "[...]", "{[...", "\\[...": a pattern for an IPv6 address.
bool is_ipv6_pattern(std::string_view text) {
  return text.starts_with("[") || text.starts_with("{[") || text.starts_with("\\[");
}

// Empty text passes, which the empty prefix and suffix of a group in a port need.
Result<std::string> encode_port(std::string_view text) {
  if (!all_of(text, is_digit)) return fail("invalid port");
  return std::string(text);
}

// The encoder that changes nothing, for looking at the structure of a pattern before its real
// encoder is chosen.
Result<std::string> keep(std::string_view text) { return std::string(text); }

// The parts of a whole pattern, before each is compiled; a missing component stays unset.
struct PatternText {
  // Unset and empty differ for some components: a missing user name is later filled with "*",
  // while an empty one matches only URLs without a user name.
  std::optional<std::string> protocol, username, password, hostname, port, pathname, search, hash;
  bool authority = false;
};

// Cuts a whole URL pattern into its components, as the URL would be cut, without taking the
// characters of groups, regular expressions and escapes for separators.
Result<PatternText> split_pattern(std::string_view input) {
  // Lenient, because a malformed group should not stop the cutting; compile tokenizes each
  // component strictly and reports the error there.
  auto tokenized = tokenize(input, true);
  if (!tokenized) return tokenized.error();
  const auto& tokens = *tokenized;
  PatternText out;
  int depth = 0;
  std::vector<int> depth_at(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Lowered before and raised after the depth is stored, so both braces get the depth outside
    // them and only what lies between counts as nested.
    if (tokens[i].type == TokenType::close) --depth;
    depth_at[i] = depth;
    if (tokens[i].type == TokenType::open) ++depth;
  }
  // An escaped separator still separates: "\\?" ends the path as "?" does.
  auto is_char = [&](std::size_t i, char c) {
    return i < tokens.size() && depth_at[i] == 0 &&
           (tokens[i].type == TokenType::character || tokens[i].type == TokenType::escaped) &&
           tokens[i].value[0] == c;
  };
  // "?" is a modifier after a group, a name or a wildcard, and otherwise starts the query.
  auto is_query_start = [&](std::size_t i) {
    if (is_char(i, '?')) return true;
    if (depth_at[i] != 0 || tokens[i].type != TokenType::modifier || tokens[i].value != "?") {
      return false;
    }
    if (i == 0) return true;
    const auto before = tokens[i - 1].type;
    return before != TokenType::name && before != TokenType::regexp &&
           before != TokenType::close && before != TokenType::asterisk;
  };
  // Cuts from the original input, so escapes, names and groups reach compile as they were written.
  auto text = [&](std::size_t from, std::size_t to) {
    return std::string(input.substr(tokens[from].index, tokens[to].index - tokens[from].index));
  };
  const std::size_t end = tokens.size() - 1;

  // A colon right before a letter was tokenized as a name and does not count: "data:foo" has no
  // scheme for this search, while "data\:foo" has one.
  std::size_t colon = 0;
  while (colon < end && !is_char(colon, ':')) ++colon;
  if (colon == end) return fail("the pattern has no scheme");
  out.protocol = text(0, colon);

  std::size_t i = colon + 1;
  if (is_char(i, '/') && is_char(i + 1, '/')) {
    out.authority = true;
    const std::size_t start = i + 2;
    std::size_t stop = start;
    while (stop < end && !is_char(stop, '/') && !is_char(stop, '#') && !is_query_start(stop)) ++stop;
    std::size_t host = start;
    // The last "@" wins, so in "a@b@h" the host is "h".
    for (std::size_t k = start; k < stop; ++k) {
      if (is_char(k, '@')) host = k + 1;
    }
    if (host != start) {
      // The token at host - 1 is the "@" itself. If no colon comes before it, the password stays
      // unset and parse() accepts any.
      std::size_t separator = start;
      while (separator < host - 1 && !is_char(separator, ':')) ++separator;
      out.username = text(start, separator);
      if (separator < host - 1) out.password = text(separator + 1, host - 1);
    }
    std::size_t port = host;
    // Colons inside brackets belong to an IPv6 address: "[::1]:8080" splits only at the last one.
    int brackets = 0;
    while (port < stop) {
      if (is_char(port, '[')) ++brackets;
      if (is_char(port, ']')) --brackets;
      if (brackets == 0 && is_char(port, ':')) break;
      ++port;
    }
    out.hostname = text(host, port);
    if (port < stop) out.port = text(port + 1, stop);
    i = stop;
  }
  std::size_t path_end = i;
  while (path_end < end && !is_char(path_end, '#') && !is_query_start(path_end)) ++path_end;
  if (path_end > i || !out.authority) out.pathname = text(i, path_end);
  i = path_end;
  if (i < end && !is_char(i, '#')) {
    std::size_t query_end = i + 1;
    while (query_end < end && !is_char(query_end, '#')) ++query_end;
    // Starts after the "?", because Url::query() carries none either.
    out.search = text(i + 1, query_end);
    i = query_end;
  }
  if (i < end) out.hash = text(i + 1, end);
  return out;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  // Checked before parsing, so the work spent on an overlong URL stays small; it then matches no
  // pattern.
  if (url.size() > k_max_url_length) return std::nullopt;
  auto parsed = Url::parse(url);
  if (!parsed) return std::nullopt;
  UrlParts parts;
  parts.protocol = parsed->scheme();
  parts.username = parsed->username();
  parts.password = parsed->password();
  parts.hostname = parsed->host().value_or("");
  if (parsed->port()) parts.port = std::to_string(*parsed->port());
  parts.pathname = parsed->pathname();
  parts.search = parsed->query().value_or("");
  parts.hash = parsed->fragment().value_or("");
  return parts;
}

bool UrlPattern::Component::matches(const std::string& value) const {
  switch (kind) {
    case Kind::any:
      return true;
    case Kind::exact:
      return value == exact;
    case Kind::regex:
      // Compares the whole value, not a portion of it.
      return std::regex_match(value, regex);
  }
  return false;
}

Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  auto split = split_pattern(pattern);
  if (!split) return split.error().context("invalid URL pattern " + std::string(pattern));
  PatternText& text = *split;
  const std::string any = "*";
  if (!text.pathname || text.pathname->empty() || *text.pathname == "/") text.pathname = any;
  if (!text.search || text.search->empty()) text.search = any;
  if (!text.hash || text.hash->empty()) text.hash = any;
  if (!text.username) text.username = any;
  if (!text.password) text.password = any;
  if (!text.hostname) text.hostname = any;
  // A pattern that names a host and no port means the default port, never every port.
  if (!text.port) text.port = text.authority ? "" : any;

  const ComponentOptions plain;
  const ComponentOptions host_options{".", ""};
  const ComponentOptions path_options =
      text.authority ? ComponentOptions{"/", "/"} : ComponentOptions{};

  UrlPattern out;
  out.m_text = std::string(pattern);
  auto protocol = compile(*text.protocol, plain, encode_protocol);
  if (!protocol) return protocol.error().context("invalid URL pattern " + out.m_text);
  // Left empty when the scheme contains groups, as in "http{s}?", because there is then no single
  // default port to compare with.
  const std::string literal_protocol =
      protocol->kind == Component::Kind::exact ? protocol->exact : std::string();

  const bool ipv6 = is_ipv6_pattern(*text.hostname);
  Encoder host_encoder = [ipv6](std::string_view value) { return encode_hostname(value, ipv6); };
  // A host of fixed text gets the URL's own canonical form, so "127.1" and "[0::1]" match.
  auto whole_host = parse_parts(*text.hostname, host_options, keep);
  // A failure here is not reported; compile parses the same text again below and returns the
  // error.
  if (whole_host && whole_host->size() == 1 && (*whole_host)[0].type == PartType::fixed &&
      (*whole_host)[0].modifier == Modifier::none) {
    auto canonical = canonical_host((*whole_host)[0].value);
    if (!canonical) return fail("invalid URL pattern " + out.m_text + ": invalid host");
    // May ignore its argument, since a host that is one fixed part is encoded in a single call.
    host_encoder = [canonical = *canonical](std::string_view) -> Result<std::string> {
      return canonical;
    };
  }
  // Only a port pattern that is the default port as a whole means no port: "80{20}?" keeps
  // its "80", so it matches port 8020 and never the default one.
  // A port of digits alone reads as the URL parser reads it: ":0686" is port 686, ":080" is 80.
  if (!text.port->empty() && all_of(*text.port, is_digit)) {
    const auto first = text.port->find_first_not_of('0');
    *text.port = first == std::string::npos ? "0" : text.port->substr(first);
  }
  // Has to follow the removal of leading zeros, so that "https" with ":0443" is also seen as the
  // default. The URL side leaves a default port empty, so the pattern must do the same.
  if (!literal_protocol.empty() && *text.port == default_port(literal_protocol)) text.port = "";
  Encoder port_encoder = [](std::string_view value) -> Result<std::string> {
    auto digits = encode_port(value);
    if (!digits) return digits;
    // The length is tested first, which keeps std::stoul from throwing on a long run of digits.
    if (!digits->empty() && (digits->size() > 5 || std::stoul(*digits) > 65535)) {
      return fail("invalid port");
    }
    return digits;
  };
  // User and password as the URL carries them: "café" is "caf%C3%A9".
  auto userinfo_encoder = [](std::string_view value) -> Result<std::string> {
    return percent_encode(value, "\"#<>?`{}/:;=@[\\]^|");
  };
  // A hierarchical path part as the URL parser leaves it, dot segments resolved ("/foo/../bar"
  // is "/bar"); a part that starts without "/" is parsed after a stand-in segment.
  const bool hierarchical = text.authority;
  auto path_encoder = [hierarchical](std::string_view value) -> Result<std::string> {
    if (!hierarchical) return percent_encode_controls(value);  // an opaque path keeps spaces
    // "?" and "#" are escaped before the text is put into a URL, or they would end the path there
    // and cut off the rest.
    std::string encoded = percent_encode(value, "\"#<>?`{}");
    if (encoded.empty()) return encoded;
    const bool slash = encoded[0] == '/' || encoded[0] == '\\';
    // Without a leading slash "foo" is parsed as "/-foo", and the two characters "/-" are dropped
    // again at the end.
    auto url = Url::parse("http://h" + std::string(slash ? "" : "/-") + encoded);
    if (!url) return fail("invalid path");
    std::string path = url->pathname();
    if (slash) return path;
    // Dot segments can take the stand-in with them ("./.." leaves "/"); what is left after it
    // is the part's path, nothing then.
    return path.size() < 2 ? std::string() : path.substr(2);
  };
  auto query_encoder = [](std::string_view value) -> Result<std::string> {
    return percent_encode(value, "\"#<>");
  };
  auto hash_encoder = [](std::string_view value) -> Result<std::string> {
    return percent_encode(value, "\"<>`");
  };

  // The order must be that of the values in UrlPattern::matches, with the protocol ahead of these
  // seven. The pointers refer to strings in split, which outlives the array.
  const std::array<std::pair<const std::string*, std::pair<ComponentOptions, Encoder>>, 7> rest = {{
      {&*text.username, {plain, userinfo_encoder}},
      {&*text.password, {plain, userinfo_encoder}},
      {&*text.hostname, {host_options, host_encoder}},
      {&*text.port, {plain, port_encoder}},
      {&*text.pathname, {path_options, path_encoder}},
      {&*text.search, {plain, query_encoder}},
      {&*text.hash, {plain, hash_encoder}},
  }};
  out.m_components.push_back(std::move(*protocol));
  for (const auto& [source, how] : rest) {
    auto component = compile(*source, how.first, how.second);
    if (!component) return component.error().context("invalid URL pattern " + out.m_text);
    out.m_components.push_back(std::move(*component));
  }
  return out;
}

bool UrlPattern::matches(const UrlParts& url) const {
  const std::array<const std::string*, 8> values = {&url.protocol, &url.username, &url.password,
                                                    &url.hostname, &url.port,     &url.pathname,
                                                    &url.search,   &url.hash};
  // Relies on the eight components that parse() stores; stops at the first that does not match.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!m_components[i].matches(*values[i])) return false;
  }
  return true;
}

bool UrlPattern::matches(std::string_view url) const {
  auto parts = parse_url(url);
  // A URL that does not parse matches nothing, not even a pattern made of wildcards.
  return parts && matches(*parts);
}

bool glob_matches(std::string_view pattern, std::string_view text) {
  // fnmatch would stop at a NUL and call "main\0x" a match for "main".
  if (pattern.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
  // fnmatch needs NUL-terminated strings, which a string_view does not promise.
  const std::string p(pattern);
  const std::string t(text);
  // With no flags set, "*" and "?" also match "/" and a leading dot, and a backslash escapes the
  // next character.
  return fnmatch(p.c_str(), t.c_str(), 0) == 0;
}

}  // namespace shell
