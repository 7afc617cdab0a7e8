/*
 * Checks reading a port number from the environment and waiting for a port to become busy or free.
 * Listener and free_port() supply real loopback ports, and a helper child process plays a listener
 * that comes or goes while the test waits. wait_for_port() returns no result, so its tests judge
 * it by elapsed time or by asking wait_for_port_free() afterwards.
 */
#include "app/ports.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/paths.hpp"

namespace {

using std::chrono::steady_clock;

// A listening socket on an ephemeral loopback port, closed on destruction.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // Binds to port 0 and reads back the number the kernel chose. The backlog is a parameter because
  // one test needs an accept queue that fills quickly.
  explicit Listener(int backlog = 8) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, backlog);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    // Resetting fd makes a second close() harmless; otherwise the destructor could close a
    // descriptor number that has since been reused.
    fd = -1;
  }
};

// The port is copied out before the temporary Listener is destroyed, so its socket is closed again
// on return.
std::uint16_t free_port() { return Listener().port; }

TEST(PortFromEnv, ParsesOrFallsBack) {
  // One plus sign, leading zeros and surrounding Unicode white space are accepted. Zero, numbers
  // above 65535 and other text give the fallback and are not clamped, so 65536 becomes 8686 and
  // not 65535. Some literals are split in two because a hexadecimal escape takes in as many digits
  // as follow: "\xA09000" would be read as one escape.
  const struct {
    const char* value;  // nullptr: unset
    std::uint16_t port;
  } cases[] = {
      {nullptr, 8686},
      {"9000", 9000},
      {"  9000\t\n", 9000},
      {"+9000", 9000},
      {"09000", 9000},
      {"000000000000000000000009000", 9000},
      {"65535", 65535},
      {"1", 1},
      {"\xC2\xA0" "9000\xC2\xA0", 9000},               // no-break spaces
      {"\xE3\x80\x80\xE2\x80\xA8" "9000\xE2\x80\x8A\xC2\x85", 9000},  // U+3000 U+2028 .. U+200A U+0085
      {"\xE2\x80\x8B" "9000", 8686},                   // U+200B is not white space
      {"0", 8686},
      {"00000", 8686},
      {"65536", 8686},
      {"99999999999999999999", 8686},
      {"-1", 8686},
      {"+", 8686},
      {"++9000", 8686},
      {"9000abc", 8686},
      {"90 00", 8686},
      {"", 8686},
      {"   ", 8686},
      {"\xFF" "9000", 8686},                           // not UTF-8
      {"9000\xC2", 8686},                              // truncated sequence
      {"\xD9\xA9", 8686},                              // ARABIC-INDIC DIGIT NINE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("PORTS_TEST_PORT", c.value, 1);
    } else {
      ::unsetenv("PORTS_TEST_PORT");
    }
    EXPECT_EQ(veltrin::port_from_env("PORTS_TEST_PORT", 8686), c.port);
  }
  ::unsetenv("PORTS_TEST_PORT");
}

// Setting one variable must not affect the other: with VELTRIN_PORT at 9100 the dashboard still
// gets its default of 8686, and the service falls back to 8585 once its variable is gone.
TEST(PortFromEnv, ReadsEachVariableOnItsOwn) {
  ::unsetenv("VELTRIN_DASHBOARD_PORT");
  ::setenv("VELTRIN_PORT", "9100", 1);
  EXPECT_EQ(veltrin::port_from_env("VELTRIN_DASHBOARD_PORT", veltrin::k_default_dashboard_port), 8686);
  EXPECT_EQ(veltrin::port_from_env("VELTRIN_PORT", veltrin::k_default_service_port), 9100);
  ::unsetenv("VELTRIN_PORT");
  EXPECT_EQ(veltrin::port_from_env("VELTRIN_PORT", veltrin::k_default_service_port), 8585);
}

TEST(WaitForPort, ReturnsOnceThePortAccepts) {
  Listener listener;
  const auto start = steady_clock::now();
  veltrin::wait_for_port(listener.port, std::chrono::seconds(20));
  // The bound is half the allowed wait, so returning only at the deadline would fail.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(WaitForPort, WaitsForAListenerThatComesLater) {
  const auto port = free_port();
  // The child sleeps before it listens, so the first connection attempts are expected to find
  // nobody. It then stays for good, which is why the test has to kill it.
  auto spawned = shell::spawn(shell::Command(test_support::helper("child"))
                                  .args({"sleep", "300", "listen", std::to_string(port), "forever"}));
  ASSERT_TRUE(spawned);
  veltrin::wait_for_port(port, std::chrono::seconds(20));
  // Confirms that the wait ended because the listener had arrived: the port must still be busy for
  // the whole second.
  EXPECT_FALSE(veltrin::wait_for_port_free(port, 1));
  EXPECT_TRUE(std::move(spawned->child).kill());
}

TEST(WaitForPort, GivesUpAtTheDeadline) {
  const auto port = free_port();
  const auto start = steady_clock::now();
  veltrin::wait_for_port(port, std::chrono::milliseconds(500));
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(WaitForPortFree, IsTrueAtOnceWhenNobodyListens) {
  EXPECT_TRUE(veltrin::wait_for_port_free(free_port(), 5));
}

TEST(WaitForPortFree, IsFalseWhenTheListenerStays) {
  Listener listener;
  const auto start = steady_clock::now();
  EXPECT_FALSE(veltrin::wait_for_port_free(listener.port, 1));
  EXPECT_GE(steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(WaitForPortFree, KeepsItsDeadlineWhenTheListenerNeverAccepts) {
  // A full accept queue makes the kernel drop further handshakes: a plain blocking connect would
  // hang for minutes of retries.
  Listener listener(0);
  std::vector<int> queued;
  // The sockets are non-blocking, so connect returns at once and its result is not needed; the
  // attempts serve just to fill the queue. They stay open until both waits are over.
  for (int i = 0; i < 4; ++i) {
    queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(queued.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  const auto start = steady_clock::now();
  EXPECT_FALSE(veltrin::wait_for_port_free(listener.port, 1));
  veltrin::wait_for_port(listener.port, std::chrono::seconds(1));
  // Two waits of one second each ran since start, so ten seconds leaves ample room while still
  // catching a connect that hangs.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  for (const int fd : queued) ::close(fd);
}

TEST(WaitForPortFree, IsTrueOnceTheListenerGoesAway) {
  const auto port = free_port();
  auto spawned = shell::spawn(shell::Command(test_support::helper("child"))
                                  .args({"listen", std::to_string(port), "sleep", "400", "exit", "0"}));
  ASSERT_TRUE(spawned);
  // Has to come first: without it the port could be found free before the child had begun to
  // listen, and the test would pass without seeing a listener go away.
  veltrin::wait_for_port(port, std::chrono::seconds(5));
  EXPECT_TRUE(veltrin::wait_for_port_free(port, 5));
}

}  // namespace
