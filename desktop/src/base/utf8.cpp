#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace shell {
namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at the start of bytes, or 0 with *ill_formed set to the
// length of the ill-formed subpart to replace.
std::size_t sequence_at(std::string_view bytes, std::size_t* ill_formed) {
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // low and high bound the second byte only; later bytes take the full 0x80 to 0xBF. Raising low
  // shuts out overlong forms: E0 80 80 would spell U+0000 in three bytes, but after E0 the second
  // byte must be at least A0.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, low = 0xA0;
  } else if (lead == 0xED) {
    length = 3, high = 0x9F;  // no surrogates
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    length = 3;
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4, high = 0x8F;  // nothing past U+10FFFF
  } else {
    *ill_formed = 1;
    return 0;
  }
  std::size_t taken = 1;
  for (; taken < length && taken < bytes.size(); ++taken) {
    const auto next = static_cast<std::uint8_t>(bytes[taken]);
    const std::uint8_t min = taken == 1 ? low : 0x80;
    const std::uint8_t max = taken == 1 ? high : 0xBF;
    if (next < min || next > max) break;
  }
  // Bytes E2 82 41 stop at the 41 with taken at 2, so the first two form one ill-formed subpart
  // and the 41 is read afresh. Input that ends in mid-sequence comes out the same way.
  if (taken == length) return length;
  *ill_formed = taken;
  return 0;
}

// How many bytes at the start of bytes are ASCII, eight at a time: most text is plain ASCII.
std::size_t ascii_length(std::string_view bytes) {
  constexpr std::uint64_t k_high_bits = 0x8080808080808080;
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    if (word & k_high_bits) break;
  }
  while (at < bytes.size() && static_cast<std::uint8_t>(bytes[at]) < 0x80) ++at;
  return at;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point at text[at], which starts a sequence of well-formed UTF-8, and its length.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t* length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  *length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // The shifted mask strips the length bits from the lead: for C3 A9 the length is 2, 0x7F >> 2 is
  // 0x1F, the lead gives 3, and 3 << 6 | 0x29 is U+00E9.
  char32_t c = *length == 1 ? lead : lead & (0x7F >> *length);
  for (std::size_t i = 1; i < *length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return c;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (;;) {
    bytes.remove_prefix(ascii_length(bytes));
    if (bytes.empty()) return true;
    std::size_t ill_formed = 0;
    const std::size_t length = sequence_at(bytes, &ill_formed);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  append_utf8_lossy(text, bytes);
  return text;
}

void append_utf8_lossy(std::string& text, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t ascii = ascii_length(bytes);
    text.append(bytes.substr(0, ascii));
    bytes.remove_prefix(ascii);
    if (bytes.empty()) break;
    std::size_t ill_formed = 0;
    const std::size_t length = sequence_at(bytes, &ill_formed);
    if (length) {
      text.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    } else {
      text.append(k_replacement);
      bytes.remove_prefix(ill_formed);
    }
  }
}

std::u32string utf8_code_points(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  std::u32string points;
  points.reserve(text.size());
  std::size_t length = 0;
  for (std::size_t at = 0; at < text.size(); at += length) points.push_back(decode_at(text, at, &length));
  return points;
}

std::size_t copy_utf8_replacing_bytes(std::string_view bytes, char* out) {
  std::size_t used = 0;
  while (!bytes.empty()) {
    std::size_t ill_formed = 0;
    // NUL is well-formed to sequence_at, so it has to be sent to the replacement branch here.
    const std::size_t length = bytes[0] == '\0' ? 0 : sequence_at(bytes, &ill_formed);
    if (length) {
      bytes.copy(out + used, length);
      used += length;
      bytes.remove_prefix(length);
    } else {
      k_replacement.copy(out + used, k_replacement.size());
      used += k_replacement.size();
      // Steps one byte, not the whole ill-formed subpart: E2 82 41 yields two U+FFFD and an A
      // here, where append_utf8_lossy yields one and an A.
      bytes.remove_prefix(1);
    }
  }
  return used;
}

std::string utf8_replacing_bytes(std::string_view bytes) {
  // Room for the worst case, three bytes out for each byte in, then cut to what was written.
  std::string text(bytes.size() * k_replacement.size(), '\0');
  text.resize(copy_utf8_replacing_bytes(bytes, text.data()));
  return text;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && is_white_space(decode_at(text, 0, &length))) text.remove_prefix(length);
  while (!text.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(text, start, &length))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace shell
