// The whole program against a squatter: a process of another user that listens on the dashboard
// port before the program starts, or takes it over once the daemon has died, gets no grants for
// its page, and leaves nothing behind that stands in for the genuine dashboard on the next start.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/paths.hpp"
#include "support/window_support.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::poll_until;
namespace fs = std::filesystem;

constexpr const char* k_nobody = "65534";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

std::string unescaped(const std::string& text) {
  char* plain = g_uri_unescape_string(text.c_str(), nullptr);
  std::string out = plain ? plain : "";
  g_free(plain);
  return out;
}

class DashboardTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::have_display()) GTEST_SKIP() << "needs an X display";
    if (!test_support::session_bus()) GTEST_SKIP() << "needs a session bus";
    if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0) {
      GTEST_SKIP() << "needs root and setpriv to run a squatter as another user";
    }
    char pattern[] = "/tmp/dashboard-trust-XXXXXX";
    scratch = mkdtemp(pattern);
    // The squatter, run as nobody, must reach its program.
    fs::permissions(scratch, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(scratch + "/bin");
    fs::copy_file(test_support::desktop_exe(), scratch + "/bin/veltrin-desktop");
    fs::copy_file(test_support::helper("page_server"), scratch + "/bin/veltrin-mcp");
    port = test_support::free_port();
    // Both runs share the data, config and cache homes, as two starts of one user do.
    env = {{"HOME", scratch + "/home"},
           {"XDG_DATA_HOME", scratch + "/data"},
           {"XDG_CONFIG_HOME", scratch + "/config"},
           {"XDG_CACHE_HOME", scratch + "/cache"},
           {"VELTRIN_DASHBOARD_PORT", std::to_string(port)},
           {"VELTRIN_PORT", std::to_string(test_support::free_port())}};
  }

  void TearDown() override {
    for (auto pid : test_support::processes_with_command(scratch + "/bin/veltrin-mcp")) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    // A killed program's web processes may go on writing their caches there for a moment.
    if (!scratch.empty()) {
      poll_until([&] {
        std::error_code failed;
        fs::remove_all(scratch, failed);
        return !failed;
      }, 5s);
    }
  }

  test_support::Program squat() {
    return test_support::Program({"setpriv", "--reuid=" + std::string(k_nobody), "--regid=" + std::string(k_nobody),
                                  "--clear-groups", "--", scratch + "/bin/veltrin-mcp", "squat", std::to_string(port)},
                                 {});
  }

  std::string held_line() const {
    return "[desktop] the window on port " + std::to_string(port) + " has no native commands: it is held by uid " +
           k_nobody + ", not by this user\n";
  }

  std::string scratch;
  std::uint16_t port = 0;
  std::map<std::string, std::string> env;
};

TEST_F(DashboardTrust, ASquattersPageGetsNoGrantsAndIsGoneWhenTheDaemonIsBack) {
  const std::string app = scratch + "/bin/veltrin-desktop";
  {
    test_support::Program squatter = squat();
    ASSERT_TRUE(poll_until([&] { return test_support::port_accepts(port) || !squatter.running(); }, 10s));
    ASSERT_TRUE(squatter.running()) << squatter.stderr_text();

    test_support::Program first({app}, env);
    ASSERT_TRUE(poll_until([&] {
      const auto log = squatter.stdout_text();
      return (contains(log, "page=squatter&granted=") && contains(log, "/report?worker=")) || !first.running();
    }, 60s)) << squatter.stdout_text() << first.stderr_text();
    const std::string log = squatter.stdout_text();
    EXPECT_TRUE(contains(log, "GET /report?page=squatter&granted=no")) << log;
    EXPECT_FALSE(contains(log, "granted=yes")) << log;
    EXPECT_TRUE(contains(log, "GET /report?worker=ready")) << log;
    EXPECT_TRUE(contains(first.stderr_text(), held_line())) << first.stderr_text();
  }
  ASSERT_TRUE(poll_until([&] { return !test_support::port_accepts(port); }, 10s));

  // A clean start with the genuine daemon shows the genuine page, with its grants.
  test_support::Program second({app}, env);
  ASSERT_TRUE(poll_until([&] { return contains(second.stdout_text(), "/report?page=") || !second.running(); }, 60s))
      << second.stdout_text() << second.stderr_text();
  const std::string log = second.stdout_text();
  EXPECT_TRUE(contains(log, "[dashboard] GET /report?page=genuine&granted=yes\n")) << log;
  EXPECT_FALSE(contains(log, "page=squatter")) << log;
  EXPECT_FALSE(contains(second.stderr_text(), "has no native commands")) << second.stderr_text();
}

TEST_F(DashboardTrust, ASquatterTakingTheDeadDaemonsPortGetsNoGrantsWhenTheWindowReloads) {
  test_support::Program desktop({scratch + "/bin/veltrin-desktop"}, env);
  ASSERT_TRUE(poll_until([&] { return contains(desktop.stdout_text(), "/report?page=") || !desktop.running(); }, 60s))
      << desktop.stdout_text() << desktop.stderr_text();
  ASSERT_TRUE(contains(desktop.stdout_text(), "[dashboard] GET /report?page=genuine&granted=yes\n"))
      << desktop.stdout_text();

  // The page reloads once the port answers with another page than its first answer.
  ASSERT_TRUE(poll_until([&] { return contains(desktop.stdout_text(), "[dashboard] GET /ping"); }, 10s));
  const auto daemons = test_support::processes_with_command(scratch + "/bin/veltrin-mcp dashboard serve");
  ASSERT_EQ(daemons.size(), 1u);
  ::kill(static_cast<pid_t>(daemons[0]), SIGKILL);
  ASSERT_TRUE(poll_until([&] { return !test_support::port_accepts(port); }, 10s));
  test_support::Program squatter = squat();
  ASSERT_TRUE(poll_until([&] {
    return contains(squatter.stdout_text(), "/report?page=") || !squatter.running() || !desktop.running();
  }, 60s)) << squatter.stdout_text() << squatter.stderr_text() << desktop.stderr_text();

  // Its first call, made as its document starts, is already refused.
  const std::string log = unescaped(squatter.stdout_text());
  EXPECT_TRUE(contains(log, "GET /report?page=squatter&granted=no&why=core.app.version is not allowed for window "
                            "\"main\" on http://127.0.0.1:" + std::to_string(port) +
                                "/: the window's grants are withheld\n"))
      << log;
  EXPECT_FALSE(contains(log, "granted=yes")) << log;
  const std::string errors = desktop.stderr_text();
  EXPECT_EQ(count(errors, held_line()), 1u) << errors;
  EXPECT_EQ(count(errors, "has no native commands"), 1u) << errors;
}

}  // namespace
