/*
 * Checks the timing of repeated probes without real waiting. FakeTime replaces clock and sleep, so
 * a pause just advances now, and its attempts record when each probe ran.
 */
#include "app/probe_schedule.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using veltrin::ProbeClock;

// A clock that moves only when the probes sleep, and the attempts it saw, in ms from the start.
struct FakeTime {
  ProbeClock::time_point start{};
  ProbeClock::time_point now = start;
  std::vector<long long> attempts;
  // Both functions capture this, so the FakeTime must outlive the schedule that uses them.
  veltrin::ProbeTime time() {
    return {[this] { return now; }, [this](ProbeClock::duration pause) { now += pause; }};
  }
  // Succeeds on the attempt with the given number, counted from 1; the default 0 therefore never
  // matches.
  auto attempt(int succeed_on = 0) {
    return [this, succeed_on](ProbeClock::time_point) {
      attempts.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
      return static_cast<int>(attempts.size()) == succeed_on;
    };
  }
};

TEST(ProbeSchedule, PausesDoubleFrom5msUpTo200ms) {
  veltrin::ProbePauses pauses;
  std::vector<ProbeClock::duration> seen;
  for (int i = 0; i < 10; ++i) seen.push_back(pauses.next());
  const std::vector<ProbeClock::duration> expected{5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 200ms, 200ms, 200ms, 200ms};
  EXPECT_EQ(seen, expected);
}

TEST(ProbeSchedule, GivesUpAtTheDeadlineWithNoAttemptAtIt) {
  FakeTime fake;
  EXPECT_FALSE(veltrin::probe_on_schedule(fake.attempt(), 1s, fake.time()));
  // Each time is the sum of the pauses before it. After 915 a full pause of 200 would reach 1115,
  // so it is cut to 85.
  EXPECT_EQ(fake.attempts, (std::vector<long long>{0, 5, 15, 35, 75, 155, 315, 515, 715, 915}));
  EXPECT_EQ(fake.now - fake.start, 1s);  // the last pause ends at the deadline, not past it
}

TEST(ProbeSchedule, StopsAtTheFirstAttemptThatEndsTheWait) {
  FakeTime fake;
  EXPECT_TRUE(veltrin::probe_on_schedule(fake.attempt(3), 20s, fake.time()));
  EXPECT_EQ(fake.attempts, (std::vector<long long>{0, 5, 15}));
  EXPECT_EQ(fake.now - fake.start, 15ms);
}

TEST(ProbeSchedule, MakesNoAttemptWithoutTime) {
  FakeTime fake;
  // The probe would succeed on its first call, so false shows that it was not called.
  EXPECT_FALSE(veltrin::probe_on_schedule(fake.attempt(1), 0s, fake.time()));
  EXPECT_TRUE(fake.attempts.empty());
}

}  // namespace
