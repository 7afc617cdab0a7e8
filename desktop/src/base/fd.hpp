// Owned file descriptors and writing to them. Pure, any thread.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace shell {

// An owned file descriptor, closed in the destructor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  void reset();
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(m_fd, -1); }
  // Closes it now and reports a failed close, which can be the first report of a failed write.
  Result<void> close();

 private:
  int m_fd = -1;
};

// Writes all of bytes, going on after interrupted and partial writes. Fails with the system's
// message of the first failed write ("Broken pipe").
Result<void> write_all(int fd, std::string_view bytes);
// The same for pieces written one after another, gathered into as few writes as the system takes,
// so that nothing is copied to join them.
Result<void> write_all(int fd, std::span<const std::string_view> pieces);

}  // namespace shell
