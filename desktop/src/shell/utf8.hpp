// UTF-8 checks and lossy decoding of raw bytes (child output, environment values). Pure; any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// True when bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view bytes);

// bytes with each invalid sequence (a maximal ill-formed subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The same, appended to text.
void append_utf8_lossy(std::string& text, std::string_view bytes);

}  // namespace shell
