/*
 * Moves the calling process into private mount and network namespaces, lays a writable overlay
 * over four system trees and brings loopback up. The steps depend on their order and stop at the
 * first failure. The outcome is kept in one shared string, empty on success, which is returned at
 * once and can be asked for again later.
 */
#include "scratch_root.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace package_test {
namespace {

// Starts out non-empty, so asking before the root was entered reports a failure.
std::string g_failure = "the scratch root was not entered";

// Reads errno, so it must be called before anything else can overwrite it.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string loopback_up() {
  // A new network namespace starts with lo down. The socket sends nothing; it only gives the
  // ioctls a descriptor to work on.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failure = failed("reading the flags of lo");
  } else {
    // Added to the flags just read, so that the others stay set.
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failure = failed("bringing lo up");
  }
  ::close(fd);
  return failure;
}

}  // namespace

std::string enter_scratch_root(const std::string& mount_point) {
  // The lambda lets any step return early while the result is still stored in one place.
  g_failure = [&]() -> std::string {
    if (::geteuid() != 0) return "needs root, for a private mount namespace to install packages in";
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return failed("unshare");
    // Nothing mounted from here on may reach the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making / private");
    ::mkdir(mount_point.c_str(), 0755);
    if (::mount("scratch-root", mount_point.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      return failed("mounting a tmpfs on " + mount_point);
    }
    // An overlay needs its upper and work directories on the same filesystem, here the tmpfs. For
    // usr, writes to /usr land in mount_point/usr, with mount_point/usr.work as the work
    // directory, and the real /usr is only read.
    for (const std::string tree : {"usr", "var", "etc", "root"}) {
      const std::string upper = mount_point + "/" + tree;
      const std::string work = mount_point + "/" + tree + ".work";
      if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0) return failed("mkdir " + upper);
      const std::string options = "lowerdir=/" + tree + ",upperdir=" + upper + ",workdir=" + work;
      if (::mount("overlay", ("/" + tree).c_str(), "overlay", 0, options.c_str()) != 0) {
        return failed("mounting an overlay on /" + tree);
      }
    }
    return loopback_up();
  }();
  return g_failure;
}

const std::string& scratch_root_failure() { return g_failure; }

}  // namespace package_test
