/*
 * Measures each step from the kernel's start time of the process, not from main, so loading time
 * before main is counted too. The switch and the start time are each worked out once, in function
 * statics, and then reused.
 */
#include "app/startup_trace.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "shell/app.hpp"

namespace veltrin {
namespace {

double boot_clock_ms() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Field 22 of /proc/self/stat: the start in clock ticks after boot, on the clock of
// CLOCK_BOOTTIME. The command name before it may hold spaces and parentheses.
double process_start_ms() {
  std::ifstream file("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Searches from the end, since a command name may itself contain a closing parenthesis.
  const auto close = stat.rfind(')');
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (close == std::string::npos || ticks_per_second <= 0) return boot_clock_ms();
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The text after the parenthesis begins with field 3, hence the first index. At 100 ticks per
  // second, a field 22 of 250 gives 2500 ms.
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22) return std::strtod(field.c_str(), nullptr) * 1e3 / static_cast<double>(ticks_per_second);
  }
  return boot_clock_ms();
}

}  // namespace

bool startup_trace_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("VELTRIN_TRACE_STARTUP");
    return value && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

double ms_since_process_start() {
  static const double started = process_start_ms();
  return boot_clock_ms() - started;
}

std::string startup_trace_line(double ms, std::string_view step) {
  char number[32];
  // A negative time is written as 0.0; 12.34 becomes "12.3".
  std::snprintf(number, sizeof number, "%.1f", ms < 0 ? 0.0 : ms);
  std::string line = "[startup] ";
  line += number;
  line += " ms ";
  line += step;
  line += '\n';
  return line;
}

void trace_startup(std::string_view step) {
  if (!startup_trace_enabled()) return;
  shell::write_stderr(startup_trace_line(ms_since_process_start(), step));
}

}  // namespace veltrin
