#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/task_pool.hpp"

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

TEST(TaskPool, RunsEveryTaskOnceWhenQueuedFromManyThreads) {
  shell::TaskPool pool(4);
  Counter done;
  std::vector<std::atomic<int>> runs(400);
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = t; i < 400; i += 4) {
        pool.run([&, i] {
          ++runs[i];
          done.add();
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  ASSERT_TRUE(done.reaches(400, 10s));
  for (int i = 0; i < 400; ++i) EXPECT_EQ(runs[i], 1) << "task " << i;
}

TEST(TaskPool, ATaskNeverWaitsBehindBlockedOnesWhileThreadsAreLeft) {
  shell::TaskPool pool(3);
  std::mutex gate;
  std::unique_lock closed(gate);
  Counter started;
  Counter finished;
  for (int i = 0; i < 2; ++i) {
    pool.run([&] {
      started.add();
      std::lock_guard wait_for_gate(gate);
      finished.add();
    });
  }
  ASSERT_TRUE(started.reaches(2, 10s));
  Counter third;
  pool.run([&] { third.add(); });
  EXPECT_TRUE(third.reaches(1, 10s));
  closed.unlock();
  EXPECT_TRUE(finished.reaches(2, 10s));
}

}  // namespace
