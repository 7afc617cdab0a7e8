// Shared bits of the fuzz targets: the input as text, and a property check that turns a broken
// property into a finding (abort, so libFuzzer keeps the input).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

// Splits at the first line feed: the head, and the rest after it (empty when there is none).
inline std::pair<std::string_view, std::string_view> split_line(std::string_view input) {
  const auto cut = input.find('\n');
  if (cut == std::string_view::npos) return {input, {}};
  return {input.substr(0, cut), input.substr(cut + 1)};
}

}  // namespace fuzz
