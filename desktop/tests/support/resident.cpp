#include "support/resident.hpp"

#include <fstream>
#include <string>

namespace test_support {
namespace {

// A "Vm...:   1234 kB" line of /proc/self/status, in bytes.
std::size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

}  // namespace

PeakResident::PeakResident() {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is resident now
  m_start = status_bytes("VmRSS");
}

std::size_t PeakResident::growth() const {
  const std::size_t peak = status_bytes("VmHWM");
  return peak > m_start ? peak - m_start : 0;
}

}  // namespace test_support
