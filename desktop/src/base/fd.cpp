#include "base/fd.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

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

Result<void> write_all(int fd, std::span<const std::string_view> pieces) {
  iovec gathered[IOV_MAX];
  std::size_t next = 0;   // the first piece not yet gathered
  std::size_t skip = 0;   // the bytes of that piece already written
  while (next < pieces.size()) {
    std::size_t count = 0;
    for (std::size_t i = next; i < pieces.size() && count < IOV_MAX; ++i) {
      const std::string_view piece = i == next ? pieces[i].substr(skip) : pieces[i];
      if (piece.empty()) continue;
      gathered[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
    }
    if (count == 0) break;
    ssize_t written = ::writev(fd, gathered, static_cast<int>(count));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    // Step past what went out: whole pieces, then part of one.
    while (next < pieces.size()) {
      const std::size_t left = pieces[next].size() - skip;
      if (static_cast<std::size_t>(written) < left) {
        skip += static_cast<std::size_t>(written);
        break;
      }
      written -= static_cast<ssize_t>(left);
      ++next;
      skip = 0;
    }
  }
  return {};
}

Result<std::string> read_regular_file(int fd, std::size_t max_bytes) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return errno_error(errno);
  if (S_ISDIR(info.st_mode)) return errno_error(EISDIR);
  if (!S_ISREG(info.st_mode)) return fail("Not a regular file");
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return errno_error(EFBIG);
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (count == 0) return content;
    content.append(buffer, static_cast<std::size_t>(count));
    if (content.size() > max_bytes) return errno_error(EFBIG);
  }
}

}  // namespace shell
