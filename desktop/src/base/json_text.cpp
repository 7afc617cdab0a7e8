/*
 * Ready-made JSON text travels inside a json value as binary bytes under a private subtype, and
 * the writer hands those bytes back unchanged instead of dumping them. The depth check scans raw
 * text and tracks only brackets and strings.
 */
#include "base/json_text.hpp"

#include <cstdint>
#include <vector>

namespace shell {
namespace {
constexpr std::uint8_t k_preformatted_subtype = 0x7a;
}  // namespace

std::string to_json_text(const nlohmann::json& value) {
  if (value.is_binary() && value.get_binary().has_subtype() &&
      value.get_binary().subtype() == k_preformatted_subtype) {
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json preformatted_json(const std::string& text) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), k_preformatted_subtype);
}

bool json_nests_deeper_than(std::string_view text, std::size_t limit) {
  // Signed: a stray closing bracket of malformed text may take it below zero; the parser refuses that text.
  long depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With limit 2, "[[[" returns true at the third bracket, while "[[]]" passes.
      if (++depth > static_cast<long>(limit)) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace shell
