#include "lib/ports.hpp"

// Placeholder until the supervision unit lands.
namespace veltrin {
std::uint16_t port_from_env(const char*, std::uint16_t fallback) { return fallback; }
void wait_for_port(std::uint16_t, std::chrono::nanoseconds) {}
bool wait_for_port_free(std::uint16_t, unsigned) { return true; }
}  // namespace veltrin
