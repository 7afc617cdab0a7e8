// Owned file descriptors, writing to them and reading whole files. Pure, any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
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

// The whole content of the file open on fd, which must be a regular file of at most max_bytes.
// Open it with O_NONBLOCK | O_NOCTTY, so that a FIFO or a terminal fails here instead of
// blocking or becoming ours. Fails with "Is a directory", "Not a regular file", "File too large"
// (also for a file that grows past max_bytes while it is read), or the system's message of a
// failed read.
Result<std::string> read_regular_file(int fd, std::size_t max_bytes);

}  // namespace shell
