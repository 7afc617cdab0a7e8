// The whole program against a squatter: a process of another user that listens on the dashboard
// port before the program starts, or takes it over once the daemon has died, gets no grants for
// its page, whichever granted name of a loopback port the page ends up on, and leaves nothing
// behind that stands in for the genuine dashboard on the next start. The window's bar, and which
// hosts count as loopback ones, are tested on their own below.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include <webkit2/webkit2.h>

#include "app/capability.hpp"
#include "app/config.hpp"
#include "app/dashboard_trust.hpp"
#include "app/port_owner.hpp"
#include "base/permissions.hpp"
#include "shell/web_footprint.hpp"
#include "shell/webview_window.hpp"
#include "support/paths.hpp"
#include "support/window_support.hpp"

namespace {

// The inner heights a page reported through /height?page=<name>&h=...
std::vector<int> heights(const std::string& log, const std::string& page) {
  std::vector<int> found;
  const std::string key = "GET /height?page=" + page + "&h=";
  for (auto at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    found.push_back(std::atoi(log.c_str() + at + key.size()));
  }
  return found;
}

using namespace std::chrono_literals;
using test_support::poll_until;
namespace fs = std::filesystem;

constexpr const char* k_nobody = "65534";

// A private network namespace for the rest of this test process, with its loopback up, so that
// the default dashboard port and any other are this test's alone. Empty, or why not.
std::string enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failure = std::string("reading the flags of lo: ") + std::strerror(errno);
  } else {
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failure = std::string("bringing lo up: ") + std::strerror(errno);
  }
  ::close(fd);
  return failure;
}

// A listening socket of ours on 127.0.0.1:port that never answers; -1 when the port is taken.
int listen_on_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // past the case before's connections
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a user's socket listens on port where a connection to address (127.0.0.1, ::1) goes.
bool listens(std::uint16_t port, const char* address, std::uint32_t uid) {
  const veltrin::Destination to[] = {*veltrin::destination(address)};
  const auto uids = veltrin::listener_uids(port, to);
  return std::find(uids.begin(), uids.end(), uid) != uids.end();
}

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

  test_support::Program squat() { return test_support::Program(squatter(port, {}), {}); }

  // The command of a squatter run as nobody on port `on`, with page_server's squat options.
  std::vector<std::string> squatter(std::uint16_t on, const std::vector<std::string>& options) const {
    std::vector<std::string> argv{"setpriv", "--reuid=" + std::string(k_nobody), "--regid=" + std::string(k_nobody),
                                  "--clear-groups", "--", scratch + "/bin/veltrin-mcp", "squat", std::to_string(on)};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }

  std::string held_line(const std::string& origin = {}) const {
    return "[desktop] the window \"main\" on " + (origin.empty() ? "http://127.0.0.1:" + std::to_string(port) : origin) +
           " has no native commands: it is held by uid " + k_nobody + ", not by this user\n";
  }

  // Starts the program on the genuine daemon and waits for its page's grant; "" on success.
  std::string start_genuine(std::optional<test_support::Program>& desktop) {
    desktop.emplace(std::vector<std::string>{scratch + "/bin/veltrin-desktop"}, env);
    if (!poll_until([&] { return contains(desktop->stdout_text(), "/report?page=") || !desktop->running(); }, 60s)) {
      return "no report: " + desktop->stdout_text() + desktop->stderr_text();
    }
    if (!contains(desktop->stdout_text(), "[dashboard] GET /report?page=genuine&granted=yes\n")) {
      return "not granted: " + desktop->stdout_text() + desktop->stderr_text();
    }
    return {};
  }

  // Kills the program's daemon once its page polls the port, which then reloads it when another
  // page answers there.
  std::string kill_daemon(test_support::Program& desktop) {
    if (!poll_until([&] { return contains(desktop.stdout_text(), "[dashboard] GET /ping"); }, 10s)) return "no poll";
    const auto daemons = test_support::processes_with_command(scratch + "/bin/veltrin-mcp dashboard serve");
    if (daemons.size() != 1) return std::to_string(daemons.size()) + " daemons";
    ::kill(static_cast<pid_t>(daemons[0]), SIGKILL);
    if (!poll_until([&] { return !test_support::port_accepts(port); }, 10s)) return "the port stays open";
    return {};
  }

  // The program's permission layer and owner check, in this process, with the dashboard
  // capability of the test's port.
  struct InProcess {
    std::shared_ptr<shell::PermissionLayer> layer;
    std::shared_ptr<shell::App> app;
    std::shared_ptr<veltrin::LoopbackPageTrust> trust;
  };
  std::optional<InProcess> in_process() const {
    if (!test_support::init_gui()) return std::nullopt;
    auto record = veltrin::make_config_record();
    if (!record) return std::nullopt;
    auto layer = shell::PermissionLayer::create((*record)->manifests,
                                                {veltrin::capability_for_port((*record)->capability_text, port)});
    if (!layer) return std::nullopt;
    auto app = shell::Builder().manage(*layer).build(nlohmann::json::object());
    if (!app) return std::nullopt;
    shell::install_web_footprint(**app);
    return InProcess{*layer, *app, veltrin::LoopbackPageTrust::watch(**app)};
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

// The dashboard capability also grants localhost on its port, and the default one stays granted
// beside a custom port: a squatter that answers the reload with a redirect to any of them gets
// nothing there either, and the window says so above the page.
TEST_F(DashboardTrust, ARedirectToAnotherGrantedLoopbackOriginGetsNoGrantsAndABar) {
  const std::string why_not = enter_private_network();
  ASSERT_EQ(why_not, "");
  port = 9000;
  env["VELTRIN_DASHBOARD_PORT"] = "9000";
  env["VELTRIN_PORT"] = "8585";
  const struct {
    const char* what;
    std::vector<std::string> first;  // the squatter on the dashboard port
    std::vector<std::string> second;  // one on 8686, when given
    bool ours_on_8686_ipv4;
    std::string origin;
  } cases[] = {
      {"localhost, served on IPv4 and IPv6", {"--on", "127.0.0.1", "--on", "::1", "--redirect", "http://localhost:9000/probe"},
       {}, false, "http://localhost:9000"},
      {"the default port beside a custom one", {"--redirect", "http://127.0.0.1:8686/probe"}, {"--on", "127.0.0.1"}, false,
       "http://127.0.0.1:8686"},
      // A connection to localhost tries ::1 first: our listener on 127.0.0.1 does not make it ours.
      {"localhost over IPv6 beside our IPv4 listener", {"--redirect", "http://localhost:8686/probe"}, {"--on", "::1"}, true,
       "http://localhost:8686"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<test_support::Program> desktop;
    ASSERT_EQ(start_genuine(desktop), "");
    ASSERT_TRUE(poll_until([&] { return !heights(desktop->stdout_text(), "genuine").empty(); }, 10s));
    const int genuine_height = heights(desktop->stdout_text(), "genuine").back();
    const int ours = c.ours_on_8686_ipv4 ? listen_on_loopback(8686) : -1;
    ASSERT_EQ(c.ours_on_8686_ipv4, ours >= 0);
    std::optional<test_support::Program> second;
    if (!c.second.empty()) {
      second.emplace(squatter(8686, c.second), std::map<std::string, std::string>{});
      ASSERT_TRUE(poll_until([&] { return listens(8686, c.second[1].c_str(), 65534) || !second->running(); }, 10s));
      ASSERT_TRUE(second->running()) << second->stderr_text();
    }
    ASSERT_EQ(kill_daemon(*desktop), "");
    test_support::Program first(squatter(port, c.first), {});
    test_support::Program& serving = second ? *second : first;
    ASSERT_TRUE(poll_until([&] {
      const auto log = serving.stdout_text();
      const auto shown = heights(log, "squatter");
      const bool bar = !shown.empty() && shown.back() < genuine_height;
      return (contains(log, "/report?page=squatter&granted=") && (bar || contains(log, "granted=yes"))) ||
             !first.running() || !desktop->running();
    }, 60s)) << serving.stdout_text() << first.stderr_text() << desktop->stderr_text();

    const std::string log = unescaped(serving.stdout_text());
    EXPECT_TRUE(contains(log, "GET /report?page=squatter&granted=no&why=core.app.version is not allowed for window "
                              "\"main\" on " + c.origin + "/probe: the window's grants are withheld\n"))
        << log;
    EXPECT_FALSE(contains(log, "granted=yes")) << log;
    EXPECT_FALSE(contains(first.stdout_text(), "granted=yes")) << first.stdout_text();
    const std::string errors = desktop->stderr_text();
    EXPECT_EQ(count(errors, held_line(c.origin)), 1u) << errors;
    EXPECT_EQ(count(errors, "has no native commands"), 1u) << errors;
    // The bar above the page takes some of the window's height.
    EXPECT_LT(heights(log, "squatter").back(), genuine_height) << log;

    desktop.reset();
    if (ours >= 0) ::close(ours);
  }
}

// Every listener that a connection could reach must be ours: another user's on the IPv6 wildcard
// beside our daemon on 127.0.0.1 is enough to withhold the grants.
TEST_F(DashboardTrust, AnotherUsersListenerBesideOurDaemonWithholdsTheGrants) {
  test_support::Program squatter_on_ipv6(squatter(port, {"--on", "::"}), {});
  ASSERT_TRUE(poll_until([&] { return listens(port, "127.0.0.1", 65534) || !squatter_on_ipv6.running(); }, 10s));
  ASSERT_TRUE(squatter_on_ipv6.running()) << squatter_on_ipv6.stderr_text();
  test_support::Program desktop({scratch + "/bin/veltrin-desktop"}, env);
  ASSERT_TRUE(poll_until([&] { return contains(desktop.stdout_text(), "/report?page=") || !desktop.running(); }, 60s))
      << desktop.stdout_text() << desktop.stderr_text();
  EXPECT_TRUE(contains(desktop.stdout_text(), "[dashboard] GET /report?page=genuine&granted=no")) << desktop.stdout_text();
  EXPECT_TRUE(contains(desktop.stderr_text(), held_line())) << desktop.stderr_text();
}

// A second start beside a running one finds the port held by the first one's daemon: the same
// user's, so its page keeps the grants.
TEST_F(DashboardTrust, ASecondInstanceOnTheFirstOnesDaemonKeepsItsGrants) {
  std::optional<test_support::Program> first;
  ASSERT_EQ(start_genuine(first), "");
  test_support::Program second({scratch + "/bin/veltrin-desktop"}, env);
  const std::string granted = "[dashboard] GET /report?page=genuine&granted=";
  ASSERT_TRUE(poll_until([&] { return count(first->stdout_text(), granted) >= 2 || !second.running(); }, 60s))
      << first->stdout_text() << second.stderr_text();
  EXPECT_EQ(count(first->stdout_text(), granted + "yes\n"), 2u) << first->stdout_text();
  EXPECT_FALSE(contains(second.stderr_text(), "has no native commands")) << second.stderr_text();
  EXPECT_TRUE(first->running());
}

// In a window of our own: the bar names the origin and the other user's uid while that user
// serves the page, and goes when our own server answers a later commit; the grants stay withheld.
TEST_F(DashboardTrust, TheBarShowsWhileAnotherUserServesThePageAndGoesWhenWeDo) {
  auto program = in_process();
  ASSERT_TRUE(program);
  auto& [layer, app, trust] = *program;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  std::optional<test_support::Program> theirs(std::in_place, squatter(port, {}), std::map<std::string, std::string>{});
  ASSERT_TRUE(poll_until([&] { return test_support::port_accepts(port) || !theirs->running(); }, 10s));
  shell::WindowOptions options;
  options.label = "main";
  options.url = url;
  auto window = shell::WebviewWindow::create(*app, options);
  ASSERT_TRUE(window) << window.error().message;
  // Every window is watched, not only the one the program opens itself.
  options.label = "opened-by-the-page";
  auto other = shell::WebviewWindow::create(*app, options);
  ASSERT_TRUE(other) << other.error().message;
  const std::string warning = "The page on http://127.0.0.1:" + std::to_string(port) +
                              " is served by another user's program (uid 65534), so its native commands are off.";
  ASSERT_TRUE(poll_until([&] { return !(*window)->warning().empty() && !(*other)->warning().empty(); }, 30s))
      << theirs->stdout_text();
  EXPECT_EQ((*window)->warning(), warning);
  EXPECT_EQ((*other)->warning(), warning);

  theirs.reset();
  ASSERT_TRUE(poll_until([&] { return !test_support::port_accepts(port); }, 10s));
  test_support::Program ours({scratch + "/bin/veltrin-mcp", "squat", std::to_string(port)}, {});
  ASSERT_TRUE(poll_until([&] { return test_support::port_accepts(port) || !ours.running(); }, 10s));
  webkit_web_view_reload((*window)->webview());
  EXPECT_TRUE(poll_until([&] { return (*window)->warning().empty(); }, 30s)) << ours.stdout_text();
  EXPECT_FALSE(layer->admit("core.app.version", shell::PageContext{"main", url, false}));
}

// Every window shares the engine's storage: the worker that another user's page left behind in
// one window serves the page another window opens once our server is back, which gets nothing.
TEST_F(DashboardTrust, AWorkerAnotherUsersPageLeftInOneWindowGetsNoGrantsInAnother) {
  auto program = in_process();
  ASSERT_TRUE(program);
  auto& [layer, app, trust] = *program;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::optional<test_support::Program> theirs(std::in_place, squatter(port, {}), std::map<std::string, std::string>{});
  ASSERT_TRUE(poll_until([&] { return listens(port, "127.0.0.1", 65534) || !theirs->running(); }, 10s));
  shell::WindowOptions options;
  options.label = "opened-by-the-page";
  options.url = url;
  auto opened = shell::WebviewWindow::create(*app, options);
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(poll_until([&] { return contains(theirs->stdout_text(), "/report?worker=ready") || !theirs->running(); }, 30s))
      << theirs->stdout_text();
  theirs.reset();
  ASSERT_TRUE(poll_until([&] { return !test_support::port_accepts(port); }, 10s));
  test_support::Program ours({scratch + "/bin/veltrin-mcp", "dashboard", "serve", "--port", std::to_string(port)}, {});
  ASSERT_TRUE(poll_until([&] { return listens(port, "127.0.0.1", ::geteuid()) || !ours.running(); }, 10s));

  options.label = "main";
  auto window = shell::WebviewWindow::create(*app, options);
  ASSERT_TRUE(window) << window.error().message;
  ASSERT_TRUE(poll_until([&] {
    const char* title = webkit_web_view_get_title((*window)->webview());
    return title && *title && !webkit_web_view_is_loading((*window)->webview());
  }, 30s));
  EXPECT_STREQ(webkit_web_view_get_title((*window)->webview()), "squatter") << ours.stdout_text();
  EXPECT_FALSE(layer->admit("core.app.version", shell::PageContext{"main", url, false}));
}

// The engine keeps a connection open after its response and sends a later request over it,
// whoever listens by then: a squatter who accepted one while the port was free, and left the
// port to our server, still serves the page that comes over it, which gets nothing.
TEST_F(DashboardTrust, APageOverAConnectionTheSquatterKeptGetsNoGrantsBesideOurListener) {
  auto program = in_process();
  ASSERT_TRUE(program);
  auto& [layer, app, trust] = *program;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  test_support::Program theirs(squatter(port, {"--keep"}), {});
  // Not a connection of ours: the squatter takes only one.
  ASSERT_TRUE(poll_until([&] { return listens(port, "127.0.0.1", 65534) || !theirs.running(); }, 10s));
  ASSERT_TRUE(theirs.running()) << theirs.stderr_text();

  // Any webview's request opens the connection: they share the engine's.
  shell::WindowOptions options;
  options.label = "opened-by-the-page";
  options.url = url + "report?opened";
  auto opener = shell::WebviewWindow::create(*app, options);
  ASSERT_TRUE(opener) << opener.error().message;
  ASSERT_TRUE(poll_until([&] {
    return (contains(theirs.stdout_text(), "listeners closed") && contains(theirs.stdout_text(), "GET /report?opened") &&
            !webkit_web_view_is_loading((*opener)->webview())) || !theirs.running();
  }, 30s)) << theirs.stdout_text();
  test_support::Program ours({scratch + "/bin/veltrin-mcp", "dashboard", "serve", "--port", std::to_string(port)}, {});
  ASSERT_TRUE(poll_until([&] { return listens(port, "127.0.0.1", ::geteuid()) || !ours.running(); }, 10s));

  options.label = "main";
  options.url = url;
  auto window = shell::WebviewWindow::create(*app, options);
  ASSERT_TRUE(window) << window.error().message;
  // Unless the page came over the kept connection, this shows nothing.
  ASSERT_TRUE(poll_until([&] { return contains(theirs.stdout_text(), "\nGET /\n") || !theirs.running(); }, 30s))
      << theirs.stdout_text() << ours.stdout_text();
  ASSERT_TRUE(poll_until([&] { return !(*window)->warning().empty(); }, 10s));
  EXPECT_EQ((*window)->warning(), "The page on http://127.0.0.1:" + std::to_string(port) +
                                      " is served by another user's program (uid 65534), so its native commands are off.");
  EXPECT_FALSE(layer->admit("core.app.version", shell::PageContext{"main", url, false}));
}

// Where a connection to a page's host goes, when that host is a loopback one.
TEST(LoopbackDestinations, AreTheAddressesALoopbackHostStandsFor) {
  const std::vector<std::string> both{"127.0.0.1", "::1"};
  const struct {
    const char* url;
    std::vector<std::string> to;
  } cases[] = {
      {"http://127.0.0.1:8686/", {"127.0.0.1"}},
      {"http://127.7.0.9/", {"127.7.0.9"}},
      {"http://0.0.0.0:1/", {"127.0.0.1"}},
      {"http://[::1]:8686/", {"::1"}},
      {"http://[::]:8686/", {"::1"}},
      {"http://[::ffff:127.0.0.2]/", {"127.0.0.2"}},
      {"http://localhost:8686/", both},
      {"http://LocalHost./", both},
      {"http://app.localhost/", both},
      {"http://example.com/", {}},
      {"http://10.0.0.1/", {}},
      {"http://[::2]/", {}},
      {"http://[::ffff:10.0.0.1]/", {}},
      {"http://notlocalhost/", {}},
      {"about:blank", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto url = shell::Url::parse(c.url);
    ASSERT_TRUE(url);
    std::vector<veltrin::Destination> wanted;
    for (const auto& address : c.to) wanted.push_back(*veltrin::destination(address));
    EXPECT_EQ(veltrin::loopback_destinations(*url), wanted);
  }
}

}  // namespace
