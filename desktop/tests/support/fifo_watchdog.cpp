/*
 * Sleeps for the grace period on its own thread, then tries the FIFO about every 50 milliseconds
 * until destruction sets m_stop and wakes it.
 */
#include "support/fifo_watchdog.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace test_support {

FifoWatchdog::FifoWatchdog(std::filesystem::path fifo)
    : m_thread([this, fifo = std::move(fifo)] {
        std::unique_lock lock(m_mutex);
        if (m_wake.wait_for(lock, std::chrono::seconds(10), [this] { return m_stop; })) return;
        while (!m_stop) {
          // With O_NONBLOCK this open fails at once when nobody is reading, so the watchdog cannot
          // get stuck itself.
          const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (writer >= 0) ::close(writer);
          m_wake.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_stop; });
        }
      }) {}

FifoWatchdog::~FifoWatchdog() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

}  // namespace test_support
