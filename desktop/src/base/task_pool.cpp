#include "base/task_pool.hpp"

#include <memory>

namespace shell {

TaskPool::TaskPool(std::size_t max_threads)
    : m_max_threads(max_threads ? max_threads : 1), m_queue(std::make_shared<Queue>()) {}

TaskPool::~TaskPool() {
  std::lock_guard lock(m_queue->mutex);
  m_queue->closing = true;
  m_queue->wake.notify_all();
}

void TaskPool::run(std::function<void()> task) {
  bool start_thread = false;
  {
    std::lock_guard lock(m_queue->mutex);
    m_queue->tasks.push_back(std::move(task));
    // Long tasks (output forwarders) hold a thread for good, so a queued task must never wait
    // behind one: start a thread whenever queued tasks outnumber idle threads.
    if (m_queue->tasks.size() > m_queue->idle && m_queue->threads < m_max_threads) {
      ++m_queue->threads;
      start_thread = true;
    }
  }
  if (start_thread) {
    std::thread(work, m_queue).detach();
  } else {
    m_queue->wake.notify_one();
  }
}

void TaskPool::work(std::shared_ptr<Queue> queue) {
  std::unique_lock lock(queue->mutex);
  for (;;) {
    while (queue->tasks.empty() && !queue->closing) {
      ++queue->idle;
      queue->wake.wait(lock);
      --queue->idle;
    }
    if (queue->tasks.empty()) break;
    auto task = std::move(queue->tasks.front());
    queue->tasks.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
  --queue->threads;
}

}  // namespace shell
