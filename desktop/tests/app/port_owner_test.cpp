#include "app/port_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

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
  EXPECT_TRUE(veltrin::loopback_listener_uids(v4, 8686, true).empty());
}

TEST(LoopbackListenerUids, FindsOurOwnListenerInTheKernelsTable) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);
  EXPECT_TRUE(veltrin::loopback_listener_uids(port).empty());  // bound, not listening yet
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(veltrin::loopback_listener_uids(port), std::vector<std::uint32_t>{::geteuid()});
  ::close(fd);
}

}  // namespace
