/*
 * Walks a byte string one sequence at a time, either to judge it or to copy it with replacements.
 * One helper classifies the sequence at the front for both uses: the check stops at the first
 * failure, while the lossy copy replaces the rejected bytes and goes on after them. Nothing is
 * kept between calls.
 */
#include "shell/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace shell {
namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at the start of bytes, or 0 with *ill_formed set to the
// length of the ill-formed subpart to replace.
std::size_t sequence_at(std::string_view bytes, std::size_t* ill_formed) {
  // Reads the first byte unchecked, so bytes must not be empty.
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    // E0 followed by 80..9F would be an overlong form of a two-byte character.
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
    // Only the second byte has a range that depends on the lead; later ones take any of 80..BF.
    const std::uint8_t min = taken == 1 ? low : 0x80;
    const std::uint8_t max = taken == 1 ? high : 0xBF;
    if (next < min || next > max) break;
  }
  // Otherwise the input ended early or a byte did not fit. For E2 82 41, taken is 2: those two
  // bytes become one U+FFFD and 41 is read afresh.
  if (taken == length) return length;
  *ill_formed = taken;
  return 0;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t ill_formed = 0;
    const std::size_t length = sequence_at(bytes, &ill_formed);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  append_utf8_lossy(text, bytes);
  return text;
}

void append_utf8_lossy(std::string& text, std::string_view bytes) {
  while (!bytes.empty()) {
    // Runs of ASCII are the common case.
    std::size_t ascii = 0;
    while (ascii < bytes.size() && static_cast<std::uint8_t>(bytes[ascii]) < 0x80) ++ascii;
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
      // At least 1, so the loop always advances.
      bytes.remove_prefix(ill_formed);
    }
  }
}

}  // namespace shell
