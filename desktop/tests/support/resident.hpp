// This process's peak resident memory, for tests that bound what a flood of input may cost.
#pragma once

#include <cstddef>

namespace test_support {

// Resets the kernel's peak-resident mark on construction; growth() is how far the peak has
// risen above what was resident then, in bytes.
class PeakResident {
 public:
  PeakResident();
  std::size_t growth() const;

 private:
  std::size_t m_start = 0;
};

inline constexpr std::size_t k_mib = std::size_t{1} << 20;

}  // namespace test_support
