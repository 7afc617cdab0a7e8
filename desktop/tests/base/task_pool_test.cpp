#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task_pool.hpp"

namespace {

using namespace std::chrono_literals;

// A latch the tests wait on with a deadline, so a lost task fails instead of hanging.
struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  bool reaches(int wanted, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return count >= wanted; });
  }
};

// The tasks own what they touch: a worker may still be leaving a counter's lock after the test
// has seen the count and returned.
TEST(TaskPool, RunsEveryTaskOnceWhenQueuedFromManyThreads) {
  shell::TaskPool pool(4);
  auto done = std::make_shared<Counter>();
  auto runs = std::make_shared<std::vector<std::atomic<int>>>(400);
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&pool, done, runs, t] {
      for (int i = t; i < 400; i += 4) {
        pool.run([done, runs, i] {
          ++(*runs)[i];
          done->add();
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  ASSERT_TRUE(done->reaches(400, 10s));
  for (int i = 0; i < 400; ++i) EXPECT_EQ((*runs)[i], 1) << "task " << i;
}

TEST(TaskPool, ATaskNeverWaitsBehindBlockedOnesWhileThreadsAreLeft) {
  struct Shared {
    std::mutex gate;
    Counter started;
    Counter finished;
    Counter third;
  };
  auto shared = std::make_shared<Shared>();
  shell::TaskPool pool(3);
  std::unique_lock closed(shared->gate);
  for (int i = 0; i < 2; ++i) {
    pool.run([shared] {
      shared->started.add();
      std::lock_guard wait_for_gate(shared->gate);
      shared->finished.add();
    });
  }
  const bool both_started = shared->started.reaches(2, 10s);
  bool third_ran = false;
  if (both_started) {
    pool.run([shared] { shared->third.add(); });
    third_ran = shared->third.reaches(1, 10s);
  }
  closed.unlock();
  ASSERT_TRUE(both_started);
  EXPECT_TRUE(third_ran);
  EXPECT_TRUE(shared->finished.reaches(2, 10s));
}

}  // namespace
