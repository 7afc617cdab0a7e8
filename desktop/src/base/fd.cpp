/*
 * Closes owned descriptors at most once and writes whole buffers through calls that may take only
 * part.
 */
#include "base/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace shell {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak.
    reset();
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

void Fd::reset() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

Result<void> Fd::close() {
  if (m_fd < 0) return {};
  // The descriptor is gone whatever close reports, so it is never closed twice.
  if (::close(release()) != 0) return errno_error(errno);
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    // After 4 of 10 bytes are written, the next round offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace shell
