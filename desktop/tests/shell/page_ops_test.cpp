/*
 * Checks the conversion of a physical coordinate to a logical pixel: divide by the scale, round
 * down, clamp to int, and give nothing for NaN or infinity.
 */
#include "shell/page_ops_parts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(LogicalPixel, RoundsDownClampsAndRefusesNonFinite) {
  constexpr int k_max = std::numeric_limits<int>::max();
  constexpr int k_min = std::numeric_limits<int>::min();
  constexpr double k_inf = std::numeric_limits<double>::infinity();
  const struct {
    double physical;
    int scale;
    // Rounding goes towards minus infinity, so -0.5 gives -1. Clamping comes after the division:
    // 4294967296 at scale 2 is 2147483648, one above the largest int.
    std::optional<int> logical;
  } cases[] = {
      {10.0, 1, 10},
      {10.9, 1, 10},
      {-0.5, 1, -1},
      {7.0, 2, 3},
      {-1.0, 2, -1},
      {1e300, 1, k_max},
      {-1e300, 1, k_min},
      {2147483648.0, 1, k_max},
      {-2147483649.0, 1, k_min},
      {4294967296.0, 2, k_max},
      {5.0, 0, 5},  // a scale the display never reports still divides by nothing smaller than one
      {std::nan(""), 1, std::nullopt},
      {k_inf, 1, std::nullopt},
      {-k_inf, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.physical << " at scale " << c.scale);
    EXPECT_EQ(shell::logical_pixel(c.physical, c.scale), c.logical);
  }
}

}  // namespace
