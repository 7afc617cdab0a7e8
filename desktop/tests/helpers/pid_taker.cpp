// Starts a process with exactly the given pid once it is free, as pid recycling would, and
// leaves it waiting, detached, until it is killed.
//   pid_taker PID [SECONDS]   exit 0 when taken, 1 when not within SECONDS (default 5), 77 when
//                             the system does not let us choose a pid
#include <fcntl.h>
#include <linux/sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  pid_t wanted = static_cast<pid_t>(std::atol(argv[1]));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 5);
  while (std::chrono::steady_clock::now() < deadline) {
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
    args.set_tid_size = 1;
    const long made = ::syscall(SYS_clone3, &args, sizeof args);
    if (made == 0) {
      // Off our caller's pipes, so that it sees us end.
      ::setsid();
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      for (;;) ::pause();
    }
    if (made > 0) return 0;
    if (errno == EPERM || errno == ENOSYS || errno == EINVAL) return 77;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // EEXIST: still taken
  }
  return 1;
}
