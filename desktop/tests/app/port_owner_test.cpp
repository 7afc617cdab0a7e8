/*
 * Checks how the user ids behind the listeners on a port are found, using three sources: table
 * text written by hand, the tables the kernel prints under /proc/net, and the kernel's socket
 * diagnostics. The overload taking text parses one table of one address family; the one taking
 * just a port asks the running system. Real sockets made by listen_at() let the tests compare both
 * ways on the same listener.
 */
#include "app/port_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Port 8686 is 21EE in the tables.
TEST(LoopbackListenerUids, TakesTheListenersALoopbackConnectionCouldReach) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:21EE 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1\n"
      "   1: 00000000:21EE 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12 1\n"
      "   2: 0200007F:21EE 00000000:0000 0A 00000000:00000000 00:00000000 00000000    41        0 13 1\n"
      "   3: 0100007F:21EE 0100007F:9C40 01 00000000:00000000 00:00000000 00000000    42        0 14 1\n"
      "   4: 0100007F:21EF 00000000:0000 0A 00000000:00000000 00:00000000 00000000    43        0 15 1\n"
      "   5: garbage\n";
  EXPECT_EQ(veltrin::loopback_listener_uids(v4, 8686, false), (std::vector<std::uint32_t>{1000, 0}));
  const std::string v6 =
      "   0: 00000000000000000000000000000000:21EE 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     5        0 21 1\n"
      "   1: 0000000000000000FFFF00000100007F:21EE 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     6        0 22 1\n"
      "   2: 00000000000000000000000001000000:21EE 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000    44        0 23 1\n";
  EXPECT_EQ(veltrin::loopback_listener_uids(v6, 8686, true), (std::vector<std::uint32_t>{5, 6}));
  // An IPv4 table read as IPv6 yields nothing, since its addresses have 8 hexadecimal digits and
  // not 32.
  EXPECT_TRUE(veltrin::loopback_listener_uids(v4, 8686, true).empty());
}

TEST(LoopbackListenerUids, FindsOurOwnListenerInTheKernelsTable) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The address was bound with port 0, so the kernel chose the number and getsockname has to read
  // it back.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);
  EXPECT_TRUE(veltrin::loopback_listener_uids(port).empty());  // bound, not listening yet
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(veltrin::loopback_listener_uids(port), std::vector<std::uint32_t>{::geteuid()});
  ::close(fd);
}

// A listener on port at address (text of either family); -1 when it cannot be made here.
int listen_at(const char* text, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof *v6;
  } else {
    return -1;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // An IPv6 listener apart from any IPv4 one, but for a mapped IPv4 address, which needs both.
  if (family == AF_INET6 && !IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  // One failure path covers both calls and closes the socket, so a caller that gets -1 has nothing
  // to release.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_table(const char* path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The kernel's socket diagnostics and its printed tables agree on which listeners reach
// 127.0.0.1, for each kind of address a listener can take.
TEST(LoopbackListenerUids, TheKernelsDiagnosticsAgreeWithItsTables) {
  const struct {
    const char* address;
    bool reaches;
  } cases[] = {
      {"127.0.0.1", true}, {"0.0.0.0", true}, {"127.0.0.2", false},
      {"::", true},        {"::1", false},    {"::ffff:127.0.0.1", true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.address);
    // A port nothing else holds: bind to 0 on the same family, then reuse its number.
    int fd = -1;
    std::uint16_t port = 0;
    // The candidates come from the process id and stay between 20000 and 59999, moving on by 131
    // when listening fails. Process 1000 starts at 20000 + 7000 = 27000 and tries 27131 next.
    for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
      port = static_cast<std::uint16_t>(20000 + (::getpid() * 7 + attempt * 131) % 40000);
      fd = listen_at(each.address, port);
    }
    if (fd < 0) {
      // Reports the address and goes on, so the remaining ones are still checked.
      ADD_FAILURE() << "cannot listen at " << each.address;
      continue;
    }
    // Builds the reference answer from the printed tables, IPv4 entries before IPv6 ones. The
    // vectors are compared with their order, so the diagnostics must give the same sequence.
    auto tables = veltrin::loopback_listener_uids(read_table("/proc/net/tcp"), port, false);
    const auto v6 = veltrin::loopback_listener_uids(read_table("/proc/net/tcp6"), port, true);
    tables.insert(tables.end(), v6.begin(), v6.end());
    const auto diagnosed = veltrin::loopback_listener_uids(port);
    EXPECT_EQ(diagnosed, tables);
    EXPECT_EQ(diagnosed, each.reaches ? std::vector<std::uint32_t>{::geteuid()} : std::vector<std::uint32_t>{});
    EXPECT_EQ(veltrin::port_has_listener(port), std::optional<bool>(true));
    ::close(fd);
    // Comparing with a filled optional means that an empty one fails too: after the close the
    // answer has to be a definite no.
    EXPECT_EQ(veltrin::port_has_listener(port), std::optional<bool>(false));
  }
}

// The kernel answers a dump in several replies when there are many listeners; one past the first
// reply is still found.
TEST(LoopbackListenerUids, FindsAListenerPastTheKernelsFirstReply) {
  std::vector<int> held;
  int last_port = -1;
  // Walks upwards from a start between 30000 and 49999 and skips ports that are taken. With at
  // most 4000 tries the highest number is 53999, so the conversion to 16 bits loses nothing.
  for (int port = 30000 + ::getpid() % 20000, tries = 0; held.size() < 400 && tries < 4000; ++port, ++tries) {
    const int fd = listen_at("127.0.0.1", static_cast<std::uint16_t>(port));
    if (fd < 0) continue;
    held.push_back(fd);
    last_port = port;
  }
  ASSERT_EQ(held.size(), 400u);
  const auto port = static_cast<std::uint16_t>(last_port);
  // Asks about the last port opened, with the other 399 listeners present in the same dump.
  EXPECT_EQ(veltrin::port_has_listener(port), std::optional<bool>(true));
  EXPECT_EQ(veltrin::loopback_listener_uids(port), std::vector<std::uint32_t>{::geteuid()});
  for (const int fd : held) ::close(fd);
}

}  // namespace
