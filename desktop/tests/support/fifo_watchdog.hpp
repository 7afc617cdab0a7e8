// For tests of code that must never block opening a FIFO: a broken build fails them instead
// of hanging. Any thread.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace test_support {

// After a grace of ten seconds, and until it goes, opens fifo for writing now and then, which
// lets a reader stuck opening it go on (and read an empty file).
class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::filesystem::path fifo);
  ~FifoWatchdog();
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;

 private:
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace test_support
