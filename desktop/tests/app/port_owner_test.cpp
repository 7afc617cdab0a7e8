#include "app/port_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

using veltrin::Destination;

Destination to(const char* address) { return *veltrin::destination(address); }

// Port 8686 is 21EE in the tables.
TEST(ListenerUids, TakesTheListenersAConnectionToTheAddressCouldReach) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:21EE 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1\n"
      "   1: 00000000:21EE 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12 1\n"
      "   2: 0200007F:21EE 00000000:0000 0A 00000000:00000000 00:00000000 00000000    41        0 13 1\n"
      "   3: 0100007F:21EE 0100007F:9C40 01 00000000:00000000 00:00000000 00000000    42        0 14 1\n"
      "   4: 0100007F:21EF 00000000:0000 0A 00000000:00000000 00:00000000 00000000    43        0 15 1\n"
      "   5: 0100007F:21EE 0100007F:9C41 08 00000000:00000000 00:00000000 00000000    45        0 16 1\n"
      "   6: 0100007F:21EE 0100007F:9C42 06 00000000:00000000 00:00000000 00000000    46        0 0 1\n"
      "   7: garbage\n";
  const std::string v6 =
      "   0: 00000000000000000000000000000000:21EE 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     5        0 21 1\n"
      "   1: 0000000000000000FFFF00000100007F:21EE 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     6        0 22 1\n"
      "   2: 00000000000000000000000001000000:21EE 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000    44        0 23 1\n"
      "   3: 0000000000000000ffff000000000000:21EE 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     7        0 24 1\n";
  const struct {
    const char* what;
    const std::string& table;
    bool ipv6_table;
    std::vector<Destination> to;
    std::vector<std::uint32_t> uids;
    veltrin::Sockets kinds = veltrin::Sockets::listening;
  } cases[] = {
      {"127.0.0.1", v4, false, {to("127.0.0.1")}, {1000, 0}},
      // Only an open connection can carry another request: not one closing or closed.
      {"127.0.0.1, and the connections accepted there", v4, false, {to("127.0.0.1")}, {1000, 0, 42},
       veltrin::Sockets::serving},
      {"another loopback address, and the connections accepted there", v4, false, {to("127.0.0.2")}, {0, 41},
       veltrin::Sockets::serving},
      {"another loopback address", v4, false, {to("127.0.0.2")}, {0, 41}},
      {"IPv6 sockets for 127.0.0.1", v6, true, {to("127.0.0.1")}, {5, 6, 7}},
      {"::1", v6, true, {to("::1")}, {5, 44}},
      {"127.0.0.1 and ::1, each socket once", v6, true, {to("127.0.0.1"), to("::1")}, {5, 6, 44, 7}},
      {"IPv4 table read as IPv6", v4, true, {to("127.0.0.1")}, {}},
      {"::1 in the IPv4 table", v4, false, {to("::1")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(veltrin::listener_uids(c.table, c.ipv6_table, 8686, c.to, c.kinds), c.uids);
  }
}

TEST(ListenerUids, FindsOurOwnListenerInTheKernelsTable) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);
  const Destination loopback[] = {to("127.0.0.1")};
  EXPECT_TRUE(veltrin::listener_uids(port, loopback).empty());  // bound, not listening yet
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(veltrin::listener_uids(port, loopback), std::vector<std::uint32_t>{::geteuid()});
  ::close(fd);
}

// A connection accepted on a port still serves it once the listener is gone, until it closes;
// the client's end of it, and the closed end the server leaves behind, serve nothing.
TEST(ListenerUids, CountsAConnectionAcceptedOnThePortUntilItCloses) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(listener);

  const Destination loopback[] = {to("127.0.0.1")};
  EXPECT_TRUE(veltrin::listener_uids(port, loopback).empty());
  EXPECT_EQ(veltrin::listener_uids(port, loopback, veltrin::Sockets::serving), std::vector<std::uint32_t>{::geteuid()});
  // The server closes first, so its end waits out the close on the port.
  ::close(accepted);
  char byte;
  EXPECT_EQ(::read(client, &byte, 1), 0);
  ::close(client);
  EXPECT_TRUE(veltrin::listener_uids(port, loopback, veltrin::Sockets::serving).empty());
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

// A socket bound, not listening, to the wildcard of one family at port (0: the kernel's choice);
// -1 when taken.
int bind_wildcard(bool ipv6, std::uint16_t port) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (ipv6) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof *v4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
  return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);  // same place in both families
}

// A port of the kernel's choosing held on both families' wildcards, so that no other process
// can bind it on any address while a case runs: only the case's own listener is counted.
struct HeldPort {
  int v4 = -1;
  int v6 = -1;
  std::uint16_t port = 0;
  ~HeldPort() {
    if (v4 >= 0) ::close(v4);
    if (v6 >= 0) ::close(v6);
  }
};

bool hold_port(HeldPort& held) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    held.v6 = bind_wildcard(true, 0);
    if (held.v6 < 0) return false;
    held.port = port_of(held.v6);
    held.v4 = bind_wildcard(false, held.port);
    if (held.v4 >= 0) return true;
    ::close(held.v6);
    held.v6 = -1;
  }
  return false;
}

// The kernel's socket diagnostics and its printed tables agree on which listeners a connection
// to 127.0.0.1 or to ::1 could reach, for each kind of address a listener can take.
TEST(ListenerUids, TheKernelsDiagnosticsAgreeWithItsTables) {
  const struct {
    const char* address;
    bool reaches_v4;  // from 127.0.0.1
    bool reaches_v6;  // from ::1
  } cases[] = {
      {"127.0.0.1", true, false},        {"0.0.0.0", true, false}, {"127.0.0.2", false, false},
      {"::", true, true},                {"::1", false, true},     {"::ffff:127.0.0.1", true, false},
      {"::ffff:0.0.0.0", true, false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.address);
    HeldPort held;
    ASSERT_TRUE(hold_port(held));
    const bool mapped = std::string_view(each.address).starts_with("::ffff:");
    const bool ipv4 = std::string_view(each.address).find(':') == std::string_view::npos;
    // The guard of the listener's family gives way to it; a mapped address is an IPv4 one.
    int& guard = ipv4 || mapped ? held.v4 : held.v6;
    ::close(guard);
    guard = -1;
    const int fd = listen_at(each.address, held.port);
    if (fd < 0) {
      ADD_FAILURE() << "cannot listen at " << each.address;
      continue;
    }
    // A listener on another IPv4 address leaves 127.0.0.1 to be held again.
    if (ipv4 && !each.reaches_v4) {
      guard = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in loopback{};
      loopback.sin_family = AF_INET;
      loopback.sin_port = htons(held.port);
      loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(guard, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    }
    for (const auto& [target, reaches] : {std::pair{"127.0.0.1", each.reaches_v4}, std::pair{"::1", each.reaches_v6}}) {
      SCOPED_TRACE(target);
      const Destination destination[] = {to(target)};
      // The two are read one after the other: a connection another test makes to the port in
      // between (a probe of a port it thought free) shows in one of them only, for a moment.
      std::vector<std::uint32_t> tables;
      std::vector<std::uint32_t> diagnosed;
      for (int attempt = 0; attempt < 50; ++attempt) {
        tables = veltrin::listener_uids(read_table("/proc/net/tcp"), false, held.port, destination);
        const auto v6 = veltrin::listener_uids(read_table("/proc/net/tcp6"), true, held.port, destination);
        tables.insert(tables.end(), v6.begin(), v6.end());
        diagnosed = veltrin::listener_uids(held.port, destination);
        if (diagnosed == tables) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(diagnosed, tables);
      EXPECT_EQ(diagnosed, reaches ? std::vector<std::uint32_t>{::geteuid()} : std::vector<std::uint32_t>{});
    }
    EXPECT_EQ(veltrin::port_has_listener(held.port), std::optional<bool>(true));
    ::close(fd);
    EXPECT_EQ(veltrin::port_has_listener(held.port), std::optional<bool>(false));
  }
}

// The kernel answers a dump in several replies when there are many listeners; one past the first
// reply is still found.
TEST(ListenerUids, FindsAListenerPastTheKernelsFirstReply) {
  std::vector<int> held;
  for (int tries = 0; held.size() < 400 && tries < 800; ++tries) {
    const int fd = listen_at("127.0.0.1", 0);  // the kernel's choice, which no other test holds
    if (fd >= 0) held.push_back(fd);
  }
  ASSERT_EQ(held.size(), 400u);
  const auto port = port_of(held.back());
  const Destination loopback[] = {to("127.0.0.1")};
  EXPECT_EQ(veltrin::port_has_listener(port), std::optional<bool>(true));
  EXPECT_EQ(veltrin::listener_uids(port, loopback), std::vector<std::uint32_t>{::geteuid()});
  for (const int fd : held) ::close(fd);
}

}  // namespace
