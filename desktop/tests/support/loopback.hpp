// Ports on 127.0.0.1 for tests and benchmarks.
#pragma once

#include <cstdint>

namespace test_support {

// A TCP port on 127.0.0.1 that nothing listens on right now. The kernel hands out ephemeral
// ports in turn, so one just released is not reused at once.
std::uint16_t free_port();

// True when 127.0.0.1:port accepts a connection now.
bool port_accepts(std::uint16_t port);

}  // namespace test_support
