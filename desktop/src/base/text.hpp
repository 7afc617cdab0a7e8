// Small helpers on byte text that every layer uses. Pure; any thread.
#pragma once

#include <string_view>

namespace shell {

// Blanks and tabs, the white space of key files, header values and environment values.
inline constexpr std::string_view k_blanks = " \t";
// The C locale's white space.
inline constexpr std::string_view k_ascii_space = " \t\n\v\f\r";

// text without the given characters at either end.
std::string_view trim(std::string_view text, std::string_view characters = k_blanks);

}  // namespace shell
