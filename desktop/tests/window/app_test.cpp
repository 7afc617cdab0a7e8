// The whole program under Xvfb: the main window after the daemon answers, closing to the tray,
// the tray menu, and Quit stopping the daemon.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>

#include "shell/tray.hpp"
#include "support/bus_services.hpp"
#include "support/canned_server.hpp"
#include "support/paths.hpp"
#include "support/window_support.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::poll_until;
namespace fs = std::filesystem;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Moves on by one character after each match, so overlapping matches would be counted too.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The file behind the indicator library that the program would load, symbolic links resolved.
std::optional<std::string> indicator_library_file() {
  // Asks the loader itself, so the file found is the one that the usual search path gives. Any
  // failure ends in nullopt, on which the test that needs the library skips.
  void* library = dlopen("libayatana-appindicator3.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (!library) return std::nullopt;
  link_map* map = nullptr;
  std::optional<std::string> file;
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) {
    std::error_code error;
    // The link map may hold the name of a symbolic link. The real file is needed because the test
    // mounts an empty one over it, which then affects all links that lead there.
    const auto resolved = fs::canonical(map->l_name, error);
    if (!error) file = resolved.string();
  }
  // The link map belongs to the loader and may vanish with this call, so the path has to be copied
  // out before it.
  dlclose(library);
  return file;
}

// bwrap may be installed yet unable to make a mount namespace (a container without the right).
bool bwrap_works() { return std::system("bwrap --dev-bind / / true >/dev/null 2>&1") == 0; }

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs; `scratch` is then
    // empty, which TearDown checks for.
    if (!test_support::have_display()) GTEST_SKIP() << "needs an X display";
    if (!test_support::session_bus()) GTEST_SKIP() << "needs a session bus";
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/desktop-program-XXXXXX";
    scratch = mkdtemp(pattern);
    // Kept in a member because daemon_command() and the port checks must use the same number that
    // the program is given through its environment.
    dashboard_port = test_support::free_port();
    // Private data, config and cache homes: the scheme registration and WebKit's storage stay here.
    // The runtime directory too: a killed program leaves its tray image there.
    fs::create_directory(scratch + "/run");
    // The XDG rules want the runtime directory open to its owner alone, mode 0700.
    fs::permissions(scratch + "/run", fs::perms::owner_all);
    env = {{"XDG_RUNTIME_DIR", scratch + "/run"},
           {"XDG_DATA_HOME", scratch + "/data"},
           {"XDG_CONFIG_HOME", scratch + "/config"},
           {"XDG_CACHE_HOME", scratch + "/cache"},
           {"VELTRIN_DASHBOARD_PORT", std::to_string(dashboard_port)},
           {"VELTRIN_PORT", std::to_string(test_support::free_port())}};
  }

  void TearDown() override {
    test_support::route_bus_calls(nullptr);
    for (auto pid : daemons) {
      if (test_support::process_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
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

  // A copy of the executable with another sidecar beside it.
  std::string executable_with_sidecar(const std::string& sidecar) {
    const fs::path dir = fs::path(scratch) / "bin";
    fs::create_directories(dir);
    // copy_file throws if the destination exists, so a second call in the same test needs the
    // `bin` directory removed first.
    fs::copy_file(test_support::desktop_exe(), dir / "veltrin-desktop");
    fs::copy_file(sidecar, dir / "veltrin-mcp");
    return (dir / "veltrin-desktop").string();
  }

  // The program and the tests' D-Bus helpers on a bus of this test's own, where a tray host's
  // watcher is there only when the test puts one there.
  test_support::PrivateBus& use_private_bus() {
    bus = std::make_unique<test_support::PrivateBus>();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
    test_support::route_bus_calls(bus->connection());
    return *bus;
  }

  // Must match the command line that the program gives its daemon, word for word. The port in it
  // keeps the search from picking up a daemon started for another port.
  std::string daemon_command() const {
    return "veltrin-mcp dashboard serve --port " + std::to_string(dashboard_port);
  }

  std::optional<test_support::Xid> main_window(test_support::Program& program,
                                                 std::chrono::milliseconds timeout) {
    std::optional<test_support::Xid> found;
    // Looks for a window that is actually shown, not merely created. The poll also ends once the
    // program has exited, so a crash at start-up returns nullopt at once instead of using up the
    // timeout.
    poll_until([&] {
      for (auto xid : test_support::find_windows("Veltrin MCP", program.pid())) {
        if (test_support::is_viewable(xid)) found = xid;
      }
      return found.has_value() || !program.running();
    }, timeout);
    return found;
  }

  std::string scratch;
  std::uint16_t dashboard_port = 0;
  std::map<std::string, std::string> env;
  std::vector<std::uint32_t> daemons;
  std::unique_ptr<test_support::PrivateBus> bus;
};

TEST_F(DesktopProgram, ShowsDashboardClosesToTrayAndQuitStopsTheDaemon) {
  test_support::WatcherStandIn tray_host(use_private_bus().address(), true);
  ASSERT_TRUE(tray_host.ready());
  // The launch's update check goes through a proxy that never answers: Quit must not wait for it.
  test_support::CannedServer silent_proxy("", test_support::CannedServer::After::hold);
  env["https_proxy"] = silent_proxy.url("");
  test_support::Program program({test_support::desktop_exe()}, env);
  const auto window = main_window(program, 40s);
  ASSERT_TRUE(window) << program.stderr_text();
  daemons = test_support::children_with_command(program.pid(), daemon_command());
  ASSERT_EQ(daemons.size(), 1u) << program.stderr_text();
  const auto daemon = daemons[0];

  const auto size = test_support::geometry(*window);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1180);
  EXPECT_EQ(size->height, 820);
  const auto minimum = test_support::min_size_hint(*window);
  ASSERT_TRUE(minimum);
  EXPECT_EQ(minimum->width, 900);
  EXPECT_EQ(minimum->height, 640);
  const auto icons = test_support::icon_sizes(*window);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].width, 32);
  // The daemon logs each request: the page came from it.
  EXPECT_TRUE(poll_until([&] { return program.stdout_text().find("GET / 200") != std::string::npos; }, 20s))
      << program.stdout_text() << program.stderr_text();

  std::optional<test_support::IndicatorItem> tray;
  ASSERT_TRUE(poll_until([&] { return (tray = test_support::find_indicator(program.pid())).has_value(); }, 10s));
  const auto entries = test_support::menu_layout(*tray);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, "Open Dashboard");
  EXPECT_EQ(entries[1].label, "Quit");

  // The close button hides; the program, its tray icon and its daemon stay.
  test_support::send_delete_window(*window);
  ASSERT_TRUE(poll_until([&] { return !test_support::is_viewable(*window); }, 10s));
  EXPECT_TRUE(program.running());
  EXPECT_TRUE(test_support::process_alive(daemon));
  EXPECT_TRUE(test_support::find_indicator(program.pid()));
  EXPECT_EQ(program.stderr_text().find("stopped dashboard daemon"), std::string::npos);

  ASSERT_TRUE(test_support::click(*tray, entries[0].id));
  ASSERT_TRUE(poll_until([&] { return test_support::is_viewable(*window); }, 10s));
  EXPECT_EQ(test_support::find_windows("Veltrin MCP", program.pid()).size(), 1u);

  ASSERT_TRUE(poll_until([&] { return silent_proxy.answered() == 1; }, 10s));
  // The program may end before it answers this call.
  const auto quit = std::chrono::steady_clock::now();
  (void)test_support::click(*tray, entries[1].id);
  const auto status = program.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_LT(std::chrono::steady_clock::now() - quit, 10s) << "Quit waited for the update check";
  EXPECT_EQ(*status, 0);
  const std::string err = program.stderr_text();
  EXPECT_EQ(count_of(err, "stopped dashboard daemon"), 1u) << err;
  EXPECT_EQ(err.find("[startup]"), std::string::npos) << "traced without VELTRIN_TRACE_STARTUP";
  EXPECT_NE(err.find("[dashboard] stopped dashboard daemon (pid " + std::to_string(daemon) + ") on exit\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(poll_until([&] { return !test_support::process_alive(daemon); }, 10s));
}

TEST_F(DesktopProgram, WithoutATrayHostClosingMinimisesUntilAHostAppears) {
  auto& private_bus = use_private_bus();
  test_support::IconifyRequests iconify;
  test_support::Program program({test_support::desktop_exe()}, env);
  const auto window = main_window(program, 40s);
  ASSERT_TRUE(window) << program.stderr_text();
  daemons = test_support::children_with_command(program.pid(), daemon_command());
  const std::string line = "[desktop] no tray is shown on this desktop; closing minimises the window\n";

  // No watcher on the bus, then one that knows no host: each close asks for a minimised window,
  // which stays mapped here without a window manager; the line comes once.
  test_support::send_delete_window(*window);
  ASSERT_TRUE(poll_until([&] { return iconify.count(*window) == 1; }, 10s)) << program.stderr_text();
  {
    test_support::WatcherStandIn no_host(private_bus.address(), false);
    ASSERT_TRUE(no_host.ready());
    test_support::send_delete_window(*window);
    ASSERT_TRUE(poll_until([&] { return iconify.count(*window) == 2; }, 10s)) << program.stderr_text();
  }
  EXPECT_TRUE(test_support::is_viewable(*window));
  EXPECT_TRUE(program.running());
  EXPECT_EQ(count_of(program.stderr_text(), line), 1u) << program.stderr_text();

  // A host that appears later: the next close hides, as with a tray from the start.
  test_support::WatcherStandIn tray_host(private_bus.address(), true);
  ASSERT_TRUE(tray_host.ready());
  test_support::send_delete_window(*window);
  ASSERT_TRUE(poll_until([&] { return !test_support::is_viewable(*window); }, 10s));
  EXPECT_EQ(iconify.count(*window), 2);
  EXPECT_TRUE(program.running());
  EXPECT_EQ(count_of(program.stderr_text(), line), 1u);
}

TEST_F(DesktopProgram, TracesEachSetupStepInOrderWhenAsked) {
  // The mere absence of this variable keeps the trace off, as the test above checks.
  env["VELTRIN_TRACE_STARTUP"] = "1";
  test_support::Program program({test_support::desktop_exe()}, env);
  ASSERT_TRUE(main_window(program, 40s)) << program.stderr_text();
  daemons = test_support::children_with_command(program.pid(), daemon_command());
  // The line feed is part of the searched text, so the last trace line is complete before the
  // output is split and parsed.
  ASSERT_TRUE(poll_until([&] { return program.stderr_text().find(" ms main page loaded\n") != std::string::npos; }, 30s))
      << program.stderr_text();

  // A line must match as a whole: a time with exactly one decimal, then a step name of lower-case
  // letters, spaces and hyphens, such as `open-url handler attached`.
  const std::regex format(R"(\[startup\] (\d+\.\d) ms ([a-z][a-z -]*))");
  std::vector<std::string> steps;
  double previous = 0;
  std::istringstream lines(program.stderr_text());
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("[startup]")) continue;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, format)) << line;
    const double ms = std::stod(match[1]);
    // Equal times are allowed, since two quick steps can print the same tenth of a millisecond.
    EXPECT_GE(ms, previous) << line;
    previous = ms;
    steps.push_back(match[2]);
  }
  const std::vector<std::string> expected{
      "main entered", "record created", "gtk initialised", "application built", "setup started",
      "ports settled", "main webview prepared", "capability step done", "update task started", "scheme registration done",
      "open-url handler attached", "service launched", "stale daemon checked", "dashboard daemon launched",
      "dashboard port waited for", "dashboard owner checked", "main window created", "tray menu built", "tray icon shown",
      "main page committed", "main page loaded"};
  // Every setup step once, in the sequence's order.
  std::vector<std::string> sequence;
  // Steps that are not in the list are skipped, so the program may trace more than these. A listed
  // step that is missing, repeated or out of place changes `sequence` and fails the comparison.
  for (const auto& step : steps) {
    if (std::find(expected.begin(), expected.end(), step) != expected.end()) sequence.push_back(step);
  }
  EXPECT_EQ(sequence, expected) << program.stderr_text();
  // SIGKILL cannot be handled, so the program does no clean-up of its own and TearDown has to end
  // the recorded daemon.
  kill(static_cast<pid_t>(program.pid()), SIGKILL);
}

TEST_F(DesktopProgram, ADaemonThatDiesLeavesWindowAndTrayAndQuitStillExitsZero) {
  test_support::Program program({test_support::desktop_exe()}, env);
  const auto window = main_window(program, 40s);
  ASSERT_TRUE(window) << program.stderr_text();
  daemons = test_support::children_with_command(program.pid(), daemon_command());
  ASSERT_EQ(daemons.size(), 1u) << program.stderr_text();
  std::optional<test_support::IndicatorItem> tray;
  ASSERT_TRUE(poll_until([&] { return (tray = test_support::find_indicator(program.pid())).has_value(); }, 10s));

  ::kill(static_cast<pid_t>(daemons[0]), SIGKILL);
  ASSERT_TRUE(poll_until([&] { return !test_support::process_alive(daemons[0]); }, 10s));
  // Nothing ends with it: give the program time to notice, then look again.
  EXPECT_FALSE(poll_until([&] { return !program.running(); }, 2s)) << program.stderr_text();
  EXPECT_TRUE(test_support::is_viewable(*window));
  // Looked up afresh, so the click below goes to an item that exists after the daemon's death, not
  // to one remembered from before.
  tray = test_support::find_indicator(program.pid());
  ASSERT_TRUE(tray);
  const auto entries = test_support::menu_layout(*tray);
  ASSERT_EQ(entries.size(), 2u);

  (void)test_support::click(*tray, entries[1].id);
  const auto status = program.wait(20s);
  ASSERT_TRUE(status) << program.stderr_text();
  // Having no daemon left to stop must not turn a normal Quit into a failure status.
  EXPECT_EQ(*status, 0) << program.stderr_text();
}

TEST_F(DesktopProgram, EndedBySignalStopsNothing) {
  test_support::Program program({test_support::desktop_exe()}, env);
  ASSERT_TRUE(main_window(program, 40s)) << program.stderr_text();
  daemons = test_support::children_with_command(program.pid(), daemon_command());
  ASSERT_EQ(daemons.size(), 1u);
  ::kill(static_cast<pid_t>(program.pid()), SIGTERM);
  const auto status = program.wait(10s);
  ASSERT_TRUE(status);
  // An end by signal is reported as 128 plus the signal number, here 128 + 15 = 143, which keeps
  // it apart from the 0 of a Quit.
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_EQ(program.stderr_text().find("stopped dashboard daemon"), std::string::npos);
  // Alive and still accepting connections: the signal must neither end the daemon nor close its
  // port. TearDown kills it afterwards.
  EXPECT_TRUE(test_support::process_alive(daemons[0]));
  EXPECT_TRUE(test_support::port_accepts(dashboard_port));
}

TEST_F(DesktopProgram, WindowWaitsForTheDashboardPortUpToTwentySeconds) {
  const struct {
    const char* what;
    std::string sidecar;
    std::chrono::milliseconds earliest;
    std::chrono::milliseconds latest;
    bool withheld;  // nothing answers for the dashboard: its page may not be ours
  } cases[] = {
      {"daemon listens at once", test_support::build_dir() + "/desktop/veltrin-mcp", 0ms, 10s, false},
      {"daemon never listens", test_support::helper("silent_sidecar"), 19s, 35s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (fs::exists(fs::path(scratch) / "bin")) fs::remove_all(fs::path(scratch) / "bin");
    // A port of its own: the daemon of the case before outlives its killed program, and where
    // orphans go to a sub-reaper it is not stale, so it would answer for a silent daemon.
    dashboard_port = test_support::free_port();
    env["VELTRIN_DASHBOARD_PORT"] = std::to_string(dashboard_port);
    const auto executable = executable_with_sidecar(c.sidecar);
    const auto started = std::chrono::steady_clock::now();
    test_support::Program program({executable}, env);
    const auto window = main_window(program, 45s);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(window) << program.stderr_text();
    for (auto pid : test_support::children_with_command(program.pid(), daemon_command())) {
      daemons.push_back(pid);
    }
    EXPECT_GE(elapsed, c.earliest);
    EXPECT_LE(elapsed, c.latest);
    const std::string line = "[desktop] the window \"main\" on http://127.0.0.1:" + std::to_string(dashboard_port) +
                             " has no native commands: nothing listens on it\n";
    EXPECT_EQ(program.stderr_text().find(line) != std::string::npos, c.withheld) << program.stderr_text();
    EXPECT_EQ(program.stderr_text().find("has no native commands") != std::string::npos, c.withheld);
  }
}

TEST_F(DesktopProgram, WithoutIndicatorLibraryEndsWithItsMessageAndLeavesTheDaemon) {
  // The library must be present, since the test needs a file to hide, and bwrap has to be able to
  // mount over it.
  const auto library = indicator_library_file();
  if (!library || !bwrap_works()) GTEST_SKIP() << "needs the indicator library and a working bwrap";
  // Every name the program tries leads to this one file; an empty file in its place hides it.
  test_support::Program program(
      {"bwrap", "--dev-bind", "/", "/", "--ro-bind", "/dev/null", *library, test_support::desktop_exe()},
      env);
  const auto status = program.wait(60s);
  // The program has ended, so its daemon can no longer be found among its children; all processes
  // are searched by command line instead. This comes before the checks, so TearDown knows the
  // daemon even if one of them fails.
  daemons = test_support::processes_with_command(daemon_command());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 101);
  const std::string err = program.stderr_text();
  const std::string message = "Failed to load ayatana-appindicator3 or appindicator3 dynamic library\n";
  const auto at = err.find(message);
  ASSERT_NE(at, std::string::npos) << err;
  std::vector<std::string> lines;
  std::string_view rest = std::string_view(err).substr(at + message.size());
  // Takes up to four lines from just after the message, and anything later is ignored. `rest` only
  // views `err`, which must stay unchanged meanwhile; the lines themselves are copied.
  while (!rest.empty() && lines.size() < 4) {
    const auto end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    // A last line without a line feed empties `rest`, because adding 1 to npos would wrap round to
    // 0 and read the same line for ever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  ASSERT_EQ(lines.size(), 4u) << err;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // rfind limited to position 0 tests for a prefix. The report must name the libraries in the
    // order of k_indicator_libraries, each followed by a colon and a reason that is not compared.
    EXPECT_EQ(lines[i].rfind(std::string(shell::k_indicator_libraries[i]) + ": ", 0), 0u) << lines[i];
  }
  // This failure has its own message, so the general one for a failed setup must not appear as
  // well.
  EXPECT_EQ(err.find("Failed to setup app"), std::string::npos) << err;
  EXPECT_EQ(err.find("stopped dashboard daemon"), std::string::npos) << err;
  // A fatal start-up error stops nothing: the daemon still answers.
  EXPECT_EQ(daemons.size(), 1u);
  EXPECT_TRUE(test_support::port_accepts(dashboard_port));
}

}  // namespace
