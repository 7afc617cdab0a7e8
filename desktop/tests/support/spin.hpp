// Waiting on the main loop in tests: iterate the default main context until a condition holds.
#pragma once

#include <chrono>
#include <functional>

namespace test_support {

// Iterates the default main context until done() returns true or timeout passes; returns the
// last done(). Main thread.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Iterates the default main context for as long as there is pending work, without blocking.
void spin_pending();

}  // namespace test_support
