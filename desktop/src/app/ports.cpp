/*
 * Reads port numbers from the environment and waits for a loopback port to start answering or to
 * fall free. Both waits pass a single-connect probe to probe_on_schedule and differ in which
 * outcome ends them: wait_for_port goes on only while the connect fails, wait_for_port_free only
 * while it is accepted.
 */
#include "app/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/probe_schedule.hpp"
#include "base/utf8.hpp"

namespace veltrin {
namespace {

// Takes one leading '+', so "+8080" gives 8080, while "-1" and "65536" are refused. The range
// check inside the loop stops long input before value can overflow. Zero passes here and is
// rejected by port_from_env.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Pending means the connect was still undecided at the deadline; failed also covers a socket that
// could not be created.
enum class Probe { accepted, failed, pending };

// One connect to 127.0.0.1:port, closed at once without sending anything. The connect is bounded
// by the deadline: a listener whose backlog is full (a hung daemon) leaves it pending for minutes
// of SYN retries, which must not stall the caller past its deadline.
Probe probe(std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Probe::failed;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Probe result = Probe::failed;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    result = Probe::accepted;
  } else if (errno == EINPROGRESS) {
    result = Probe::pending;
    for (;;) {
      // Rounded up, so 0.3 ms left becomes a 1 ms poll; rounding down would give 0 and end the
      // wait early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd watched{fd, POLLOUT, 0};
      const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
      // An interrupted or timed-out poll goes round again, where the time left is recomputed and
      // the deadline decides.
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      // Writability only says that the connect has ended; SO_ERROR tells whether it succeeded.
      int error = 0;
      socklen_t length = sizeof error;
      const bool connected =
          ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      result = connected ? Probe::accepted : Probe::failed;
      break;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

// " 8080 " gives 8080; an unset, non-UTF-8, malformed or zero value gives the fallback.
std::uint16_t port_from_env(const char* name, std::uint16_t fallback) {
  const char* value = std::getenv(name);
  if (!value || !shell::is_utf8(value)) return fallback;
  const auto port = parse_port(shell::trim_unicode_white_space(value));
  return port && *port != 0 ? *port : fallback;
}

void wait_for_port(std::uint16_t port, std::chrono::nanoseconds timeout) {
  // Accepted, or still pending at the deadline, ends the wait.
  (void)probe_on_schedule([port](auto deadline) { return probe(port, deadline) != Probe::failed; },
                          std::chrono::duration_cast<ProbeClock::duration>(timeout));
}

bool wait_for_port_free(std::uint16_t port, unsigned seconds) {
  bool free = false;
  (void)probe_on_schedule(
      [port, &free](auto deadline) {
        const Probe result = probe(port, deadline);
        // Rewritten by each probe, so the result reflects the last one. A pending connect also
        // ends the wait but leaves this false, since an undecided connect does not show the port
        // to be free.
        free = result == Probe::failed;
        return result != Probe::accepted;
      },
      std::chrono::seconds(seconds));
  return free;
}

}  // namespace veltrin
