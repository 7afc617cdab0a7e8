// When the probes of a loopback port are made: the first at once, then after pauses of 5 ms
// doubling up to 200 ms, and 200 ms from then on, until an attempt ends the wait or the deadline
// comes. A daemon that starts listening is seen within a few milliseconds of its first ones, and
// one that takes long costs one cheap connect every 200 ms.
#pragma once

#include <chrono>
#include <functional>

namespace veltrin {

using ProbeClock = std::chrono::steady_clock;

// The pause after each failed attempt, in order: 5, 10, 20, 40, 80, 160, then 200 ms for good.
class ProbePauses {
 public:
  ProbeClock::duration next();

 private:
  ProbeClock::duration m_pause = std::chrono::milliseconds(5);
};

// Time as the probes see it; the defaults are the steady clock and a real sleep.
struct ProbeTime {
  std::function<ProbeClock::time_point()> now = [] { return ProbeClock::now(); };
  std::function<void(ProbeClock::duration)> sleep;  // empty: std::this_thread::sleep_for
};

// Calls attempt (given the deadline) at once and after each pause until it returns true, and
// then returns true; returns false once the deadline has come. No attempt starts at or after the
// deadline, and the last pause ends at it. Blocks the calling thread; any thread.
bool probe_on_schedule(const std::function<bool(ProbeClock::time_point deadline)>& attempt,
                       ProbeClock::duration timeout, const ProbeTime& time = {});

}  // namespace veltrin
