/*
 * Gives a piece of a test its own mounts or fewer privileges by changing a short-lived thread and
 * running the closure there. That thread is joined before the caller goes on, so the closure may
 * capture the caller's locals by reference. The mount helpers act on the namespace of whichever
 * thread calls them, so they belong inside such a closure or after enter_private_mounts().
 */
#include "support/isolation.hpp"

#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace test_support {

bool enter_private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Keep our mounts from reaching the host's namespace.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool with_private_mounts(const std::function<void()>& fn, std::string* why) {
  bool entered = false;
  int error = 0;
  std::thread([&] {
    entered = enter_private_mounts();
    // Copied on this thread because errno is per thread and the caller could not read it after the
    // join.
    error = errno;
    if (entered) fn();
  }).join();
  if (!entered && why) *why = std::string("no private mount namespace: ") + std::strerror(error);
  return entered;
}

void without_file_override(const std::function<void()>& fn) {
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
      ADD_FAILURE() << "capget: " << std::strerror(errno);
      return;
    }
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      // Each element holds 32 capability bits: CAP_DAC_OVERRIDE is 1, so it clears bit 1 of
      // data[0].
      data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    if (::syscall(SYS_capset, &header, data) != 0) {
      ADD_FAILURE() << "capset: " << std::strerror(errno);
      return;
    }
    fn();
  }).join();
}

bool mount_tmpfs(const std::string& dir) {
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") == 0) return true;
  ADD_FAILURE() << "mount tmpfs on " << dir << ": " << std::strerror(errno);
  return false;
}

bool remount_read_only(const std::string& dir) {
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) return true;
  ADD_FAILURE() << "remount read-only " << dir << ": " << std::strerror(errno);
  return false;
}

}  // namespace test_support
