// Waiting on the main loop in tests: iterate the default main context until a condition holds.
#pragma once

#include <chrono>
#include <functional>

namespace test_support {

// Iterates the default main context until done() returns true or timeout passes; returns the
// last done(). done() is checked only as the loop dispatches work, so it must be something that
// work makes true; poll_until checks conditions outside the loop. Main thread.
bool iterate_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Iterates the default main context for as long as there is pending work, without blocking.
void spin_pending();

}  // namespace test_support
