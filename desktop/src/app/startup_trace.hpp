// The start-up trace: with VELTRIN_TRACE_STARTUP=1, one line per setup step on standard error,
// "[startup] <ms since the process started> ms <step>". Nothing at all without it.
#pragma once

#include <string>
#include <string_view>

namespace veltrin {

// Whether the variable is exactly "1"; read once, at the first call. Any thread.
bool startup_trace_enabled();

// Writes the step's line when the trace is on; does nothing otherwise. Any thread.
void trace_startup(std::string_view step);

// The line for a step reached ms milliseconds after the process started, line feed included.
// Pure.
std::string startup_trace_line(double ms, std::string_view step);

// Milliseconds since the kernel started this process (its clock ticks, so within 10 ms), or
// since the first call when /proc cannot tell. Any thread.
double ms_since_process_start();

}  // namespace veltrin
