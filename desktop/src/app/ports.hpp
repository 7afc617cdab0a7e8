// The dashboard and service ports and the blocking probes on a loopback port.
#pragma once

#include <chrono>
#include <cstdint>

namespace veltrin {

inline constexpr std::uint16_t k_default_dashboard_port = 8686;
inline constexpr std::uint16_t k_default_service_port = 8585;

// The port named by the environment variable, or fallback when it is unset, not UTF-8, not a
// decimal number in 1..65535 after trimming white space. Never 0. Any thread.
std::uint16_t port_from_env(const char* name, std::uint16_t fallback);

// Probes on the schedule of probe_schedule.hpp, the first at once. No connect outlasts the
// deadline, so a listener that never accepts cannot stall the caller for the kernel's minutes of
// handshake retries.

// Blocks until 127.0.0.1:port accepts a connection or the time-out has passed. Any thread.
void wait_for_port(std::uint16_t port, std::chrono::nanoseconds timeout);

// Blocks until a connection to 127.0.0.1:port fails (true) or the seconds have passed with
// connections still accepted or pending (false). Any thread.
bool wait_for_port_free(std::uint16_t port, unsigned seconds);

}  // namespace veltrin
