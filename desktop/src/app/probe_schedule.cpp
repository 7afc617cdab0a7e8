/*
 * Runs an attempt until it succeeds or a deadline passes, sleeping in between for pauses that a
 * fresh ProbePauses supplies on each call.
 */
#include "app/probe_schedule.hpp"

#include <algorithm>
#include <thread>

namespace veltrin {

ProbeClock::duration ProbePauses::next() {
  constexpr ProbeClock::duration k_longest = std::chrono::milliseconds(200);
  const auto pause = m_pause;
  m_pause = std::min<ProbeClock::duration>(m_pause * 2, k_longest);
  return std::min(pause, k_longest);
}

bool probe_on_schedule(const std::function<bool(ProbeClock::time_point deadline)>& attempt,
                       ProbeClock::duration timeout, const ProbeTime& time) {
  const auto deadline = time.now() + timeout;
  ProbePauses pauses;
  for (auto now = time.now(); now < deadline; now = time.now()) {
    if (attempt(deadline)) return true;
    // The pause is cut to the time left: with 30 ms to go, a 40 ms pause becomes 30 ms.
    const auto pause = std::min(pauses.next(), deadline - time.now());
    if (pause <= ProbeClock::duration::zero()) continue;
    if (time.sleep) {
      time.sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  return false;
}

}  // namespace veltrin
