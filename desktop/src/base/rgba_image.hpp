// Pixels as icons, windows and menus take them. Pure; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace shell {

// RGBA pixels, rows top to bottom, width * height * 4 bytes.
struct RgbaImage {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgba;
};

}  // namespace shell
