/*
 * Turns text into a Url by a state machine over code points, and builds origin, path and full text
 * back from the stored members. The UrlParser constructor cleans the input, then run() walks it
 * once and fills the Url, passing host text to parse_host. That function sends bracketed text to
 * the IPv6 parser, hosts of non-special schemes to the opaque host parser, and the rest through
 * percent-decoding, IDNA conversion and, if the last label is numeric, the IPv4 parser. Url::parse
 * is a plain run of the parser, while parse_strict first refuses input that the parser would
 * quietly repair. Later comparisons such as same_origin work on plain strings because parsing has
 * already lower-cased the scheme and dropped default ports.
 */
#include "base/url.hpp"

#include <glib.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#include "base/gobject_ptr.hpp"
#include "base/utf8.hpp"

namespace shell {
namespace {

using CodePoints = std::u32string;
// Lies beyond U+10FFFF, the last code point, so it cannot be mistaken for input. The readers
// return it past the end, which lets the end be handled like one more character; the ASCII tests
// below are all false for it.
constexpr char32_t k_eof = 0xFFFFFFFF;

CodePoints decode_utf8(std::string_view bytes) { return utf8_code_points(bytes); }

// g_unichar_to_utf8 writes up to six bytes and no terminating NUL, so the returned length decides
// how much is appended.
void append_utf8(std::string& out, char32_t point) {
  char buffer[6];
  const gint length = g_unichar_to_utf8(point, buffer);
  out.append(buffer, static_cast<std::size_t>(length));
}

std::string encode_utf8(const CodePoints& points) {
  std::string out;
  for (char32_t point : points) append_utf8(out, point);
  return out;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Precondition: is_ascii_hex(c). Any other character gives a meaningless number. 'B' becomes 'b' -
// 'a' + 10 = 11.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a') + 10;
}

// The percent-encode sets, each a superset of the one before.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Whether c must be escaped in the given part of a URL. "%" is in none of the sets, so escapes
// already in the input pass through unchanged instead of becoming "%25". The backtick is escaped
// in fragments and paths but not in queries.
bool in_set(char32_t c, EncodeSet set) {
  // Controls, DEL and all non-ASCII are escaped whatever the set, so the switch deals with
  // printable ASCII alone. The cast to char in percent_encode relies on this.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}

// Escapes the UTF-8 bytes of c one by one, not the code point: U+00E9 is C3 A9 in UTF-8 and gives
// "%C3%A9".
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  static constexpr char k_hex[] = "0123456789ABCDEF";
  for (unsigned char byte : bytes) {
    out.push_back('%');
    out.push_back(k_hex[byte >> 4]);
    out.push_back(k_hex[byte & 0xF]);
  }
}

// Decodes in one pass, so the result of an escape is not decoded again: "%2541" gives "%41". A "%"
// without two hex digits after it is copied as it is. The output is raw bytes and need not be
// valid UTF-8.
std::string percent_decode(const std::string& input) {
  std::string out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(input[i + 2]))));
      // Skips the two digits; the loop's own increment skips the "%".
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

// "file" is special but has no default port. The port state uses this to drop a redundant port,
// and port_or_default to supply a missing one, so both must read the same table.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Compares exactly, so the scheme must already be lower case, as run() stores it.
bool scheme_is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// "%" is allowed here, so an opaque host keeps its escapes; is_forbidden_domain_point refuses it,
// because a domain has been percent-decoded by then.
bool is_forbidden_host_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_point(char32_t c) {
  return is_forbidden_host_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 -----------------------------------------------------------------------------------

// nullopt on failure; values above 2^32 are clamped, which still fails the range checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string input) {
  if (input.empty()) return std::nullopt;
  // The prefix picks the radix and is then removed: "0x1F" is 31 and "010" is 8. A lone "0" has
  // size 1 and stays decimal, while "08" fails because 8 is not an octal digit.
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.erase(0, 2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.erase(0, 1);
  }
  // Nothing left after a prefix counts as zero, so "0x" is 0.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_ascii_hex(static_cast<unsigned char>(c))) {
      digit = hex_value(static_cast<unsigned char>(c));
    } else if (is_ascii_digit(static_cast<unsigned char>(c)) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Keeps the next multiplication within 64 bits however long the input is. The cap is still
    // above 2^32, the largest limit that parse_ipv4 compares with.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Returns at least one part, even for empty input, so callers may use back() at once. Empty parts
// are kept: "1.2." gives "1", "2" and "".
std::vector<std::string> split_dots(const std::string& input) {
  std::vector<std::string> parts(1);
  for (char c : input) {
    if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

// Decides whether a host is to be read as IPv4 at all. One trailing dot is ignored, so "1.2.3.4."
// counts, and so does "0x7f.1".
bool ends_in_number(const std::string& input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string& last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
  if (all_digits) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four numbers, where the last one fills all the bytes the others leave.
// "192.168.257" has three, so 257 covers two bytes and the address is 192.168.1.1.
Result<std::uint32_t> parse_ipv4(const std::string& input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (const auto& part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  // With n numbers the last has 5 - n bytes to fill: four numbers give a limit of 256, one number
  // a limit of 2^32. The shift is done in 64 bits because 2^32 does not fit in 32.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  // The first number goes to the top byte, the second to the next: for "192.168.257" this adds 192
  // << 24 and 168 << 16 to 257.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialise_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

// ---- IPv6 -----------------------------------------------------------------------------------

Result<std::array<std::uint16_t, 8>> parse_ipv6(const CodePoints& input) {
  const auto bad = [] { return fail("invalid IPv6 address"); };
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  // Index of the piece that follows "::", or -1 while none has been seen. The "::" itself takes up
  // one piece, which stays zero, so it stands for at least one.
  int compress = -1;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : k_eof; };
  if (at(pointer) == ':') {
    // A leading colon is valid only as the first half of "::".
    if (at(pointer + 1) != ':') return bad();
    pointer += 2;
    compress = ++piece_index;
  }
  while (at(pointer) != k_eof) {
    // Eight pieces are filled and text remains. This check also keeps the writes to address within
    // its bounds.
    if (piece_index == 8) return bad();
    if (at(pointer) == ':') {
      // A second "::" would leave it open how many zeros each one stands for.
      if (compress != -1) return bad();
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Stops after four digits. In "12345" the "5" is then neither a colon, a dot nor the end, so
    // the address is refused below.
    while (length < 4 && is_ascii_hex(at(pointer))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return bad();
      // The dot shows that the digits just read as hex were the start of a dotted IPv4 tail, so
      // they are read again as decimal.
      pointer -= static_cast<std::size_t>(length);
      // The tail fills two pieces, so it can start no later than piece 6.
      if (piece_index > 6) return bad();
      int numbers_seen = 0;
      while (at(pointer) != k_eof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return bad();
          }
        }
        if (!is_ascii_digit(at(pointer))) return bad();
        while (is_ascii_digit(at(pointer))) {
          const int number = static_cast<int>(at(pointer) - '0');
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A digit after a leading zero, as in "01", is refused; a single "0" is fine.
            return bad();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return bad();
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return bad();
      // The inner loop ran to the end of the input, so there is nothing left for the outer one.
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single colon at the end promises a piece that is not there. In "1::" the character after
      // the first colon is another colon, so it passes.
      if (at(pointer) == k_eof) return bad();
    } else if (at(pointer) != k_eof) {
      return bad();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end of the array, last one first. "1::2" has put 1 at
    // index 0 and 2 at index 2, with compress 2 and piece_index 3; one swap moves the 2 to index 7
    // and leaves zeros between.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::" all eight pieces must be given.
    return bad();
  }
  return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1;
  // Starting at 1 leaves a single zero piece uncompressed, and the strict comparison below keeps
  // the first of several runs of equal length.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    // Skips the rest of the compressed run. The run ended at a non-zero piece or at the end of the
    // array, so no other zero can be skipped here.
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // at index 0 both are needed. 1:0:0:0:0:0:0:2 is written as "1:", ":" and "2".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buffer[8];
    g_snprintf(buffer, sizeof buffer, "%x", address[i]);
    out += buffer;
    if (i != 7) out += ':';
  }
  return out;
}

// ---- hosts ----------------------------------------------------------------------------------

Result<std::string> parse_opaque_host(const CodePoints& input) {
  // Checks the raw text, before any escaping. Controls that are not forbidden here, such as
  // U+0001, are then escaped. Case is kept, and empty input gives an empty host.
  for (char32_t c : input) {
    if (is_forbidden_host_point(c)) return fail("invalid domain character");
  }
  std::string out;
  for (char32_t c : input) percent_encode(out, c, EncodeSet::c0_control);
  return out;
}

// ---- international domain names -------------------------------------------------------------

// Punycode (RFC 3492), for labels that the IDNA library checks but will not encode itself.
constexpr std::uint32_t k_base = 36, k_tmin = 1, k_tmax = 26, k_skew = 38, k_damp = 700;

// Sets the bias for the next number from the size of the last one. Encoder and decoder must call
// it with the same values or they drift apart. For a first delta of 745 and 6 points: 745 / 700 is
// 1, adding 1 / 6 leaves 1, the loop does not run, and 36 * 1 / 39 gives a bias of 0.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / k_damp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((k_base - k_tmin) * k_tmax) / 2) {
    delta /= k_base - k_tmin;
    k += k_base;
  }
  return k + (k_base - k_tmin + 1) * delta / (delta + k_skew);
}

// Digits 0 to 25 are "a" to "z", and 26 to 35 are "0" to "9". Output is lower case, which the
// comparison in domain_to_ascii needs.
char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Writes the ASCII characters first, then where each other character is to be inserted, in order
// of code point. "bücher" gives "bcher", a hyphen and "kva". The "xn--" prefix is left to the
// caller. nullopt means that a counter would overflow.
std::optional<std::string> punycode_encode(const CodePoints& input) {
  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const std::size_t basic = out.size();
  std::size_t handled = basic;
  // Written only after ASCII characters. The decoder splits at the last hyphen, so hyphens among
  // those characters do no harm.
  if (basic > 0) out.push_back('-');
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  while (handled < input.size()) {
    // Finds the smallest code point not yet written. One exists, because handled is still below
    // the size and everything under n has been written.
    char32_t m = std::numeric_limits<char32_t>::max();
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Skips all the insertion positions for the code points between n and m. For "bücher" that is
    // (0xFC - 0x80) * 6 = 744; the "b" before the "ü" then makes delta 745. The product is taken
    // in 64 bits so that overflow can be seen.
    const std::uint64_t step = std::uint64_t{m - n} * (handled + 1);
    if (delta + step > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    delta += static_cast<std::uint32_t>(step);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = k_base;; k += k_base) {
        // The threshold for this digit, kept between 1 and 26; a digit below it ends the number.
        // punycode_decode uses the same expression, and the two must stay equal. With bias 72, 745
        // is written as the digits 10, 21 and 0: "kva".
        const std::uint32_t t = k <= bias ? k_tmin : (k >= bias + k_tmax ? k_tmax : k - bias);
        if (q < t) break;
        out.push_back(encode_digit(t + (q - t) % (k_base - t)));
        q = (q - t) / (k_base - t);
      }
      out.push_back(encode_digit(q));
      bias = adapt(delta, static_cast<std::uint32_t>(handled + 1), handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// The reverse of punycode_encode, for a label without its "xn--". Upper and lower case digits are
// both accepted, so an accepted input is not necessarily the form that the encoder would write.
std::optional<CodePoints> punycode_decode(std::string_view input) {
  CodePoints out;
  const std::size_t dash = input.rfind('-');
  std::size_t in = 0;
  if (dash != std::string_view::npos) {
    for (std::size_t i = 0; i < dash; ++i) {
      if (static_cast<unsigned char>(input[i]) >= 0x80) return std::nullopt;
      out.push_back(static_cast<unsigned char>(input[i]));
    }
    in = dash + 1;
  }
  std::uint32_t n = 0x80, i = 0, bias = 72;
  while (in < input.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = k_base;; k += k_base) {
      // The input ended in the middle of a number.
      if (in >= input.size()) return std::nullopt;
      const char c = input[in++];
      std::uint32_t digit;
      if (c >= 'a' && c <= 'z') {
        digit = static_cast<std::uint32_t>(c - 'a');
      } else if (c >= 'A' && c <= 'Z') {
        digit = static_cast<std::uint32_t>(c - 'A');
      } else if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0') + 26;
      } else {
        return std::nullopt;
      }
      // Summed in 64 bits so that a number too large for 32 is refused instead of wrapping.
      const std::uint64_t next = i + std::uint64_t{digit} * w;
      if (next > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      i = static_cast<std::uint32_t>(next);
      const std::uint32_t t = k <= bias ? k_tmin : (k >= bias + k_tmax ? k_tmax : k - bias);
      if (digit < t) break;
      if (std::uint64_t{w} * (k_base - t) > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      w *= k_base - t;
    }
    const auto length = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, length, old_i == 0);
    // n is at most 0x10FFFF here, so the subtraction cannot wrap, and the addition below stays
    // within Unicode.
    if (i / length > 0x10FFFF - n) return std::nullopt;
    // i holds both the step in code points and the position. For "bcher-kva" i is 745 and length
    // 6: 745 / 6 = 124 makes n 0xFC, and 745 % 6 = 1 puts "ü" after the "b".
    n += i / length;
    i %= length;
    // Surrogates are not characters and have no valid UTF-8 form.
    if (n < 0x80 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, n);
    // The next number counts on from the place after this character.
    ++i;
  }
  return out;
}

bool is_ascii(const CodePoints& label) {
  for (char32_t c : label) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The library checks a label as an IDNA2008 lookup would, which refuses hyphens at the ends
// of a label or in its third and fourth places, and symbols and punctuation ("☃", "≠"); the
// URL rules allow both. U+02B9 stands in for each of them during the check: it is valid, joins
// nothing, composes with nothing, and the bidi rule treats its class as it treats theirs, so
// the check is otherwise the same. The mapped label then gets them back and is encoded here.
constexpr char32_t k_stand_in = 0x02B9;

// Hyphens in the third and fourth places count only when both are there: "ab--c" has two reserved
// ones, "ab-c" none.
bool is_reserved_hyphen(const CodePoints& label, std::size_t i) {
  return label[i] == '-' && (i == 0 || i + 1 == label.size() || (label.size() >= 4 && (i == 2 || i == 3) &&
                                                                 label[2] == '-' && label[3] == '-'));
}

// A symbol or punctuation mark that UTS #46 keeps as it is: not ASCII, not changed by
// compatibility mapping or case folding, and not one of the replacement characters.
bool is_kept_symbol(char32_t c) {
  // Turns away ASCII, the replacement characters and Unicode's noncharacters, the last two code
  // points of each plane among them. These stay in the label for the library to judge.
  if (c < 0x80 || c == 0xFFFC || c == 0xFFFD || (c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) {
    return false;
  }
  switch (g_unichar_type(c)) {
    case G_UNICODE_MATH_SYMBOL: case G_UNICODE_OTHER_SYMBOL: case G_UNICODE_CURRENCY_SYMBOL:
    case G_UNICODE_MODIFIER_SYMBOL: case G_UNICODE_OTHER_PUNCTUATION: case G_UNICODE_DASH_PUNCTUATION:
    case G_UNICODE_OPEN_PUNCTUATION: case G_UNICODE_CLOSE_PUNCTUATION:
    case G_UNICODE_INITIAL_PUNCTUATION: case G_UNICODE_FINAL_PUNCTUATION:
    case G_UNICODE_CONNECT_PUNCTUATION:
      break;
    default:
      return false;
  }
  std::string text;
  append_utf8(text, c);
  // Compares the character with its NFKC and case-folded form. "™" becomes "TM" under NFKC, so it
  // is not kept and goes to the library to be mapped. A failed normalisation gives null and also
  // counts as not kept.
  const GCharPtr normalised(g_utf8_normalize(text.c_str(), -1, G_NORMALIZE_NFKC));
  const GCharPtr folded(normalised ? g_utf8_casefold(normalised.get(), -1) : nullptr);
  return folded && text == folded.get();
}

// Letters of scripts written right to left, and Arabic digits. A few symbols read left to
// right, which the stand-in does not, so a label with these keeps its symbols for the check.
bool is_right_to_left(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || c == 0x200F || (c >= 0xFB1D && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

// The library also refuses labels over DNS's 63 octets, which the URL rules allow; in a long
// label the middle of each run of ASCII letters or digits also becomes one stand-in. The ends
// of each run stay, so the joiner and bidi rules see the same neighbours and classes.
constexpr std::size_t k_long_label = 40;

// One label that holds more than ASCII: mapped, normalised, checked (joiners, bidi, validity)
// and encoded, after UTS #46 without the hyphen and length limits. The A-label, or nullopt.
std::optional<std::string> unicode_label_to_ascii(const CodePoints& input) {
  if (input.size() >= 4 && ascii_lower(input[0]) == 'x' && ascii_lower(input[1]) == 'n' &&
      input[2] == '-' && input[3] == '-') {
    return std::nullopt;  // an encoded label holds ASCII only
  }
  const bool long_label = input.size() > k_long_label;
  bool right_to_left = false;
  for (char32_t c : input) right_to_left = right_to_left || is_right_to_left(c);
  // Letters and digits form separate runs because the bidi rule puts them in different classes:
  // "abcd1234" is two runs.
  const auto run_class = [](char32_t c) { return is_ascii_alpha(c) ? 1 : is_ascii_digit(c) ? 2 : 0; };
  CodePoints label;
  std::vector<CodePoints> replaced;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char32_t c = input[i];
    if (long_label && run_class(c)) {
      std::size_t end = i;
      while (end < input.size() && run_class(input[end]) == run_class(c)) ++end;
      if (end - i >= 4) {
        CodePoints middle;
        // The library does not see these characters, so the lower-casing it would have done is
        // done here.
        for (std::size_t k = i + 1; k + 1 < end; ++k) middle.push_back(ascii_lower(input[k]));
        label.push_back(c);
        label.push_back(k_stand_in);
        replaced.push_back(std::move(middle));
        label.push_back(input[end - 1]);
        // The loop's increment then goes on to the first character after the run.
        i = end - 1;
        continue;
      }
    }
    if (is_reserved_hyphen(input, i) || (!right_to_left && is_kept_symbol(c))) {
      replaced.push_back(CodePoints(1, c));
      label.push_back(k_stand_in);
    } else {
      label.push_back(c);
    }
  }
  // A stand-in of the label's own could not be told from ours.
  if (!replaced.empty() && input.find(k_stand_in) != CodePoints::npos) return std::nullopt;
  const std::string text = encode_utf8(label);
  char* converted = nullptr;
  // The text is passed as a NUL-terminated string; parse_host has refused NULs before this point.
  // On success the library allocates the result, which is copied and then released with idn2_free.
  if (idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(text.c_str()),
                     reinterpret_cast<std::uint8_t**>(&converted), IDN2_NONTRANSITIONAL) != IDN2_OK) {
    return std::nullopt;
  }
  std::string out = converted;
  idn2_free(converted);
  for (char& c : out) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  if (replaced.empty()) return out;
  if (!out.starts_with("xn--")) return std::nullopt;
  auto mapped = punycode_decode(std::string_view(out).substr(4));
  if (!mapped) return std::nullopt;
  CodePoints restored;
  std::size_t next = 0;
  for (char32_t c : *mapped) {
    if (c != k_stand_in) {
      restored.push_back(c);
      continue;
    }
    if (next == replaced.size()) return std::nullopt;
    restored += replaced[next++];
  }
  if (next != replaced.size()) return std::nullopt;
  // Mapping can turn the non-ASCII characters into ASCII, as with full-width letters: a hyphen
  // followed by a full-width "a" becomes "-a", which must not be encoded.
  if (is_ascii(restored)) return encode_utf8(restored);
  auto encoded = punycode_encode(restored);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

// The full stop and its ideographic, full-width and half-width ideographic forms. All of them are
// written as "." in the result.
bool is_label_separator(char32_t c) { return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

// Domain to ASCII after the URL Standard: UTS #46 non-transitional processing, joiners and bidi
// checked, STD3 rules and DNS lengths not applied. Plain ASCII labels are lower-cased; a label
// given as "xn--" must decode to a valid label that encodes back to itself.
Result<std::string> domain_to_ascii(const std::string& domain) {
  const auto invalid = [] { return fail("invalid international domain name"); };
  // Starts with one label. Empty labels are kept, so "a..b" and a trailing dot come out as they
  // went in.
  std::vector<CodePoints> labels(1);
  for (char32_t c : decode_utf8(domain)) {
    if (is_label_separator(c)) {
      labels.emplace_back();
    } else {
      labels.back().push_back(c);
    }
  }
  std::vector<std::string> ascii_labels;
  for (const auto& label : labels) {
    if (!is_ascii(label)) {
      auto converted = unicode_label_to_ascii(label);
      if (!converted) return invalid();
      ascii_labels.push_back(std::move(*converted));
      continue;
    }
    std::string lower;
    for (char32_t c : label) lower.push_back(static_cast<char>(ascii_lower(c)));
    if (lower.starts_with("xn--")) {
      auto decoded = punycode_decode(std::string_view(lower).substr(4));
      // A label that decodes to nothing or to plain ASCII had no need of encoding: "xn--abc-"
      // stands for "abc" and is refused, so that one name does not have two spellings.
      if (!decoded || decoded->empty() || is_ascii(*decoded)) return invalid();
      // Encoding the decoded label again applies the mapping and validity checks to it. A
      // difference means that the label was not in its mapped, canonical form.
      auto again = unicode_label_to_ascii(*decoded);
      if (!again || *again != lower) return invalid();
    }
    ascii_labels.push_back(std::move(lower));
  }
  std::string out;
  for (std::size_t i = 0; i < ascii_labels.size(); ++i) {
    if (i) out += '.';
    out += ascii_labels[i];
  }
  if (out.empty()) return fail("empty host");
  // Checked on the result, not on the input, because mapping may have produced ASCII characters
  // and plain ASCII labels have not been tested until now.
  for (unsigned char c : out) {
    if (is_forbidden_domain_point(c)) return fail("invalid domain character");
  }
  return out;
}

Result<std::string> parse_host(const CodePoints& input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // For a lone "[" front and back are the same character, so it is refused here and the iterator
    // range below cannot be reversed.
    if (input.back() != ']') return fail("invalid IPv6 address");
    auto address = parse_ipv6(CodePoints(input.begin() + 1, input.end() - 1));
    if (!address) return address.error();
    return "[" + serialise_ipv6(*address) + "]";
  }
  if (!special) return parse_opaque_host(input);
  const std::string decoded = percent_decode(encode_utf8(input));
  // An escaped NUL becomes real only through decoding, and it would cut short the C string given
  // to the IDNA library.
  if (decoded.find('\0') != std::string::npos) return fail("invalid domain character");
  // Percent-decoding may leave bytes that are not UTF-8; they read as U+FFFD.
  auto ascii = domain_to_ascii(encode_utf8(decode_utf8(decoded)));
  if (!ascii) return ascii.error();
  // Tested after conversion, so digits written in full-width forms are also recognised as an
  // address.
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return address.error();
    return serialise_ipv4(*address);
  }
  return *ascii;
}

// With normalized_only just "C:" matches; otherwise "C|" does too. The path state rewrites the
// second form to the first.
bool is_windows_drive_letter(const CodePoints& s, bool normalized_only) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// A dot may also be written as an escape, in either case. percent_encode leaves "%" alone, so such
// an escape arrives here as it was typed.
bool is_single_dot(const std::string& s) { return s == "." || g_ascii_strcasecmp(s.c_str(), "%2e") == 0; }

bool is_double_dot(const std::string& s) {
  const char* t = s.c_str();
  return s == ".." || g_ascii_strcasecmp(t, ".%2e") == 0 || g_ascii_strcasecmp(t, "%2e.") == 0 ||
         g_ascii_strcasecmp(t, "%2e%2e") == 0;
}

bool is_c0_or_space(char32_t c) { return c <= 0x20; }

}  // namespace

// Serves one parse: run() starts from m_pointer 0 and moves m_url out at the end. Url::scheme_of
// uses the constructor alone, to get the same cleaned text.
class UrlParser {
 public:
  explicit UrlParser(std::string_view text) {
    CodePoints raw = decode_utf8(text);
    std::size_t begin = 0;
    std::size_t end = raw.size();
    while (begin < end && is_c0_or_space(raw[begin])) ++begin;
    while (end > begin && is_c0_or_space(raw[end - 1])) --end;
    for (std::size_t i = begin; i < end; ++i) {
      if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') m_input.push_back(raw[i]);
    }
  }

  Result<Url> run();
  const CodePoints& input() const { return m_input; }

 private:
  enum class State {
    scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes,
    path_or_authority, authority, host, port, file, file_slash, file_host, path_start, path,
    opaque_path, query, fragment,
  };

  char32_t at(std::size_t i) const { return i < m_input.size() ? m_input[i] : k_eof; }
  bool remaining_starts_with(char32_t c) const { return at(m_pointer + 1) == c; }
  // Reads the stored scheme, so the answer means something only after the scheme state has set it.
  bool special() const { return scheme_is_special(m_url.m_scheme); }
  void shorten_path() {
    if (m_url.m_scheme == "file" && m_url.m_path.size() == 1 &&
        is_windows_drive_letter(decode_utf8(m_url.m_path[0]), true))
      return;
    if (!m_url.m_path.empty()) m_url.m_path.pop_back();
  }

  CodePoints m_input;
  std::size_t m_pointer = 0;
  Url m_url;
};

Result<Url> UrlParser::run() {
  State state = State::scheme_start;
  // Text collected by the current state. Each state leaves it empty for the next, except that
  // file_host hands a drive letter on to path.
  CodePoints buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  // Runs one step past the last character so that states see k_eof and can finish their part. A
  // state that decrements m_pointer gives the same character to the next state, because the
  // increment here cancels the step.
  for (;; ++m_pointer) {
    const char32_t c = at(m_pointer);
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::scheme;
        } else {
          return fail("relative URL without a base");
        }
        break;

      case State::scheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          // Must be set before special() is asked below.
          m_url.m_scheme = encode_utf8(buffer);
          buffer.clear();
          if (m_url.m_scheme == "file") {
            state = State::file;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with('/')) {
            state = State::path_or_authority;
            // Skips the slash that was peeked at, so path_or_authority sees the character after
            // it.
            ++m_pointer;
          } else {
            // Without a slash the rest is one opaque string, as in "mailto:a@b". That this member
            // is set tells pathname() to use it instead of the segments.
            m_url.m_opaque_path = std::string();
            state = State::opaque_path;
          }
        } else {
          return fail("relative URL without a base");
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++m_pointer;
        } else {
          state = State::special_authority_ignore_slashes;
          --m_pointer;
        }
        break;

      case State::special_authority_ignore_slashes:
        // Passes over any number of extra slashes and backslashes before the authority.
        if (c != '/' && c != '\\') {
          state = State::authority;
          --m_pointer;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --m_pointer;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t point : buffer) {
            // The first colon separates name and password. The flag outlives this "@", so later
            // colons are part of the password and are escaped.
            if (point == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? m_url.m_password : m_url.m_username, point,
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("empty host");
          m_pointer -= buffer.size() + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::host:
        // Colons inside brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, special());
          if (!host) return host.error();
          m_url.m_host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // The terminator is needed again by path_start.
          --m_pointer;
          if (special() && buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, special());
          if (!host) return host.error();
          m_url.m_host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t digit : buffer) {
              port = port * 10 + (digit - '0');
              // Testing after each digit keeps the number far below the 32-bit limit, however many
              // digits follow.
              if (port > 65535) return fail("invalid port number");
            }
            const auto fallback = default_port(m_url.m_scheme);
            if (fallback && *fallback == port) {
              m_url.m_port.reset();
            } else {
              m_url.m_port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --m_pointer;
        } else {
          return fail("invalid port number");
        }
        break;

      case State::file:
        m_url.m_scheme = "file";
        m_url.m_host = std::string();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --m_pointer;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --m_pointer;
        }
        break;

      case State::file_host:
        if (c == k_eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --m_pointer;
          // The buffer is not cleared here: path takes "C:" over as the start of its first
          // segment.
          if (is_windows_drive_letter(buffer, false)) {
            state = State::path;  // "file://C:/" keeps the drive letter in the path
          } else if (buffer.empty()) {
            m_url.m_host = std::string();
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return host.error();
            // "localhost" and an empty host mean the same in a file URL, and are stored the same
            // way.
            m_url.m_host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::path_start:
        if (special()) {
          state = State::path;
          if (c != '/' && c != '\\') --m_pointer;
        } else if (c == '?') {
          m_url.m_query = std::string();
          state = State::query;
        } else if (c == '#') {
          m_url.m_fragment = std::string();
          state = State::fragment;
        } else if (c != k_eof) {
          state = State::path;
          if (c != '/') --m_pointer;
        }
        break;

      case State::path:
        if (c == k_eof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          const std::string segment = encode_utf8(buffer);
          if (is_double_dot(segment)) {
            shorten_path();
            // A final ".." leaves an empty segment, which keeps the closing slash: "/a/b/.."
            // becomes "/a/". A final "." does the same below, while "." before a slash adds
            // nothing.
            if (!slash) m_url.m_path.emplace_back();
          } else if (is_single_dot(segment) && !slash) {
            m_url.m_path.emplace_back();
          } else if (!is_single_dot(segment)) {
            CodePoints drive = buffer;
            if (m_url.m_scheme == "file" && m_url.m_path.empty() && is_windows_drive_letter(drive, false)) {
              // Stores "C|" as "C:". "|" is not in the path set, so it has reached the buffer
              // unescaped.
              drive[1] = ':';
            }
            m_url.m_path.push_back(encode_utf8(drive));
          }
          buffer.clear();
          if (c == '?') {
            m_url.m_query = std::string();
            state = State::query;
          }
          if (c == '#') {
            m_url.m_fragment = std::string();
            state = State::fragment;
          }
        } else {
          std::string encoded;
          percent_encode(encoded, c, EncodeSet::path);
          buffer += decode_utf8(encoded);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          m_url.m_query = std::string();
          state = State::query;
        } else if (c == '#') {
          m_url.m_fragment = std::string();
          state = State::fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment would be lost on a round trip.
          const char32_t next = at(m_pointer + 1);
          *m_url.m_opaque_path += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != k_eof) {
          percent_encode(*m_url.m_opaque_path, c, EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == k_eof || c == '#') {
          const EncodeSet set = special() ? EncodeSet::special_query : EncodeSet::query;
          // Escaped when the query is complete. An apostrophe is escaped for special schemes only.
          for (char32_t point : buffer) percent_encode(*m_url.m_query, point, set);
          buffer.clear();
          if (c == '#') {
            m_url.m_fragment = std::string();
            state = State::fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::fragment:
        // The state before has set m_fragment to an empty string, so it can be appended to. A
        // further "#" is kept as it is.
        if (c != k_eof) percent_encode(*m_url.m_fragment, c, EncodeSet::fragment);
        break;
    }
    // A state may step back from the end; it then runs again on the end marker.
    if (m_pointer != static_cast<std::size_t>(-1) && m_pointer >= m_input.size()) break;
  }
  return std::move(m_url);
}

Result<Url> Url::parse(std::string_view input) { return UrlParser(input).run(); }

// Looks at the raw text for things parse() would drop, trim or read leniently, then parses, then
// refuses forms that other readers may understand differently. The tests for a host and a special
// scheme need the parsed URL.
Result<Url> Url::parse_strict(std::string_view input) {
  if (!g_utf8_validate(input.data(), static_cast<gssize>(input.size()), nullptr)) {
    return fail("the URL is not valid UTF-8");
  }
  if (!input.empty() && (input.front() == ' ' || input.back() == ' ')) {
    return fail("the URL starts or ends with a space");
  }
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    // This includes the tabs and line breaks that the parser would remove silently.
    if (c < 0x20 || c == 0x7F) return fail("the URL holds a control character");
    if (c != '%') continue;
    if (i + 2 >= input.size() || !is_ascii_hex(static_cast<unsigned char>(input[i + 1])) ||
        !is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
      return fail("the URL holds a \"%\" that is not a percent escape");
    }
    if (input[i + 1] == '0' && input[i + 2] == '0') return fail("the URL holds an escaped NUL");
  }
  // Validates the text as it reads after decoding: "%C3%A9" passes, while "%C3" alone does not.
  const std::string decoded = percent_decode(std::string(input));
  if (!g_utf8_validate(decoded.data(), static_cast<gssize>(decoded.size()), nullptr)) {
    return fail("the URL's escapes stand for bytes that are not UTF-8");
  }
  auto url = parse(input);
  if (!url) return url;
  // Browsers read a backslash in a web URL as a slash, other readers as a character of the host,
  // the port or the path.
  if (url->is_special() && input.find('\\') != std::string_view::npos) {
    return fail("the URL holds a backslash");
  }
  // "a@b@host": browsers take the last "@", other readers the first or none.
  if (url->host()) {
    // Parsing succeeded, so the input has a scheme and its colon is the first one.
    const std::size_t colon = input.find(':');
    std::size_t begin = colon + 1;
    const bool special = url->is_special();
    while (begin < input.size() && (input[begin] == '/' || (special && input[begin] == '\\'))) ++begin;
    const std::size_t end = input.find_first_of(special ? "/?#\\" : "/?#", begin);
    const std::string_view authority = input.substr(begin, end == std::string_view::npos ? end : end - begin);
    if (std::count(authority.begin(), authority.end(), '@') > 1) return fail("the URL holds more than one \"@\"");
  }
  // Other readers convert such a host to an international domain name, or refuse it.
  if (!url->is_special() && url->host()) {
    // An opaque host stores non-ASCII characters as escapes, so they show up only after decoding.
    for (unsigned char c : percent_decode(*url->host())) {
      if (c >= 0x80) return fail("the URL's host is not ASCII");
    }
  }
  return url;
}

// Reads just the scheme, lower-cased, without checking the rest: "MAILTO:x" gives "mailto" even if
// the whole might not parse.
std::optional<std::string> Url::scheme_of(std::string_view input) {
  const CodePoints points = UrlParser(input).input();
  std::string scheme;
  for (char32_t c : points) {
    if (c == ':') break;
    if (!(is_ascii_alnum(c) || (!scheme.empty() && (c == '+' || c == '-' || c == '.')))) return std::nullopt;
    if (scheme.empty() && !is_ascii_alpha(c)) return std::nullopt;
    scheme.push_back(static_cast<char>(ascii_lower(c)));
  }
  // Equal sizes mean that the text ran out before a colon was found.
  if (scheme.empty() || scheme.size() == points.size()) return std::nullopt;
  return scheme;
}

std::optional<std::string> Url::origin() const {
  if (!m_host) return std::nullopt;
  std::string out = m_scheme + "://" + *m_host;
  if (m_port) out += ":" + std::to_string(*m_port);
  return out;
}

bool Url::same_origin(const Url& other) const {
  const auto mine = origin();
  // Testing mine first keeps two URLs without a host from counting as the same origin.
  return mine && mine == other.origin();
}

std::optional<std::uint16_t> Url::port_or_default() const { return m_port ? m_port : default_port(m_scheme); }

bool Url::is_special() const { return scheme_is_special(m_scheme); }

std::string Url::pathname() const {
  if (m_opaque_path) return *m_opaque_path;
  std::string out;
  // The slash goes before each segment, so an empty last one gives a closing slash: "a" and ""
  // make "/a/".
  for (const auto& segment : m_path) out += "/" + segment;
  return out;
}

std::string Url::href() const {
  std::string out = m_scheme + ":";
  if (m_host) {
    out += "//";
    if (!m_username.empty() || !m_password.empty()) {
      out += m_username;
      if (!m_password.empty()) out += ":" + m_password;
      out += "@";
    }
    out += *m_host;
    if (m_port) out += ":" + std::to_string(*m_port);
  } else if (!m_opaque_path && m_path.size() > 1 && m_path[0].empty()) {
    // Without a host, a path starting with "//" would be read back as an authority. For the
    // segments "" and "b" this gives "a:/.//b", and the parser drops the "." again.
    out += "/.";
  }
  out += pathname();
  if (m_query) out += "?" + *m_query;
  if (m_fragment) out += "#" + *m_fragment;
  return out;
}

}  // namespace shell
