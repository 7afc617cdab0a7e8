// A pool of background worker threads for blocking work (HTTP, installers, children's output).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

class TaskPool {
 public:
  // Threads are started when first needed, up to max_threads; a task never waits for a free
  // thread while fewer than max_threads exist.
  explicit TaskPool(std::size_t max_threads = 16);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Workers are detached: tasks still running at process exit are not waited for.
  ~TaskPool();

  // Queues task; any thread. The task must not throw.
  void run(std::function<void()> task);

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool closing = false;
  };
  static void work(std::shared_ptr<Queue> queue);

  std::size_t m_max_threads;
  std::shared_ptr<Queue> m_queue;
};

}  // namespace shell
