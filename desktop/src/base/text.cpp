/*
 * Trims text by narrowing the view, copying no bytes.
 */
#include "base/text.hpp"

namespace shell {

std::string_view trim(std::string_view text, std::string_view characters) {
  const auto first = text.find_first_not_of(characters);
  // Empty or wholly trimmed text ends here, so last below is never npos.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

}  // namespace shell
