// UTF-8 checks and lossy decoding of raw bytes (child output, environment values). Pure; any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

// True when bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view bytes);

// bytes with each invalid sequence (a maximal ill-formed subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The same, appended to text.
void append_utf8_lossy(std::string& text, std::string_view bytes);

// bytes as code points, each invalid sequence read as U+FFFD as utf8_lossy does.
std::u32string utf8_code_points(std::string_view bytes);

// The stricter, coarser rule of text handed on to GLib and key files: every byte that does not
// start a well-formed sequence, and every NUL, becomes one U+FFFD. Writes at most 3 bytes a byte
// of bytes to out and returns how many it wrote (out may be a buffer that must not be copied).
std::size_t copy_utf8_replacing_bytes(std::string_view bytes, char* out);
std::string utf8_replacing_bytes(std::string_view bytes);

// text, which is well-formed UTF-8, without Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace shell
