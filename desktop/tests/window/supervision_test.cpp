// The whole program and its sidecar children: launches with their arguments and environment,
// forwarded output, a daemon left behind by a killed run, a missing sidecar.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/ports.hpp"
#include "support/desktop_sandbox.hpp"
#include "support/paths.hpp"
#include "support/window_support.hpp"

namespace {

using namespace std::chrono_literals;

// In /proc/PID/stat the command name stands in parentheses and may itself contain spaces or a `)`,
// so the fields are read from after the last one. For `42 (a) b) S 7 ...` the rest is `S 7 ...`
// and the parent is 7. The process must still exist; the test checks process_alive first.
std::uint32_t parent_of(std::uint32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  std::uint32_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// The ports are chosen once per object and the variables are built from them at each call. Two
// runs given the same Environment therefore share their port and home, which is what lets the
// second run find the first one's daemon.
struct Environment {
  test_support::DesktopSandbox sandbox;
  std::uint16_t dashboard_port = test_support::free_port();
  std::uint16_t service_port = test_support::free_port();
  std::map<std::string, std::string> variables() {
    // Safe to repeat: an existing directory is not an error, and variables() is called for each
    // program started.
    std::filesystem::create_directories(sandbox.root() + "/home");
    return {{"HOME", sandbox.root() + "/home"},
            {"XDG_DATA_HOME", sandbox.root() + "/data"},
            {"XDG_CONFIG_HOME", sandbox.root() + "/config"},
            {"VELTRIN_DASHBOARD_PORT", std::to_string(dashboard_port)},
            {"VELTRIN_PORT", std::to_string(service_port)}};
  }
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// The entries in /proc/PID/environ end in a NUL byte, hence the delimiter. They are filtered to
// one prefix and sorted, so the test can compare the whole list whatever order the parent passed
// them in.
std::vector<std::string> environment_of(std::uint32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> entries;
  for (std::string entry; std::getline(file, entry, '\0');) {
    if (entry.starts_with("VELTRIN_")) entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The pid that listens on a loopback TCP port, as lsof reports it; 0 for none.
std::uint32_t listener_of(std::uint16_t port) {
  // With -t lsof prints only process ids, one per line, and -nP keeps it from looking up host and
  // port names.
  const std::string command = "lsof -nP -iTCP:" + std::to_string(port) + " -sTCP:LISTEN -t 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  unsigned long pid = 0;
  // Only the first id is read. When nothing listens there is no output, the scan fails and the
  // result is 0.
  if (std::fscanf(pipe, "%lu", &pid) != 1) pid = 0;
  ::pclose(pipe);
  return static_cast<std::uint32_t>(pid);
}

// The children are looked up and killed while the parent still lives: once it is dead they are
// given a new parent and can no longer be found through its pid. The empty command matches all of
// them.
void kill_with_children(test_support::Program& program) {
  for (auto child : test_support::children_with_command(program.pid(), "")) {
    ::kill(static_cast<pid_t>(child), SIGKILL);
  }
  ::kill(static_cast<pid_t>(program.pid()), SIGKILL);
  (void)program.wait(10s);
}

TEST(Supervision, AKilledRunsDaemonIsStoppedAtTheNextStart) {
  if (!test_support::init_gui()) GTEST_SKIP() << "needs an X display";
  Environment environment;
  const std::string executable = std::filesystem::canonical(test_support::desktop_exe()).string();
  const std::string daemon_command = std::filesystem::path(executable).parent_path().string() +
                                     "/veltrin-mcp dashboard serve --port " +
                                     std::to_string(environment.dashboard_port);
  const std::string port = std::to_string(environment.dashboard_port);

  test_support::Program first({executable}, environment.variables());
  ASSERT_GT(first.pid(), 0u);
  std::vector<std::uint32_t> daemons;
  // Waits for both the daemon and the end of the service start, since either may come first and
  // the checks below need both.
  ASSERT_TRUE(test_support::poll_until([&] {
    daemons = test_support::children_with_command(first.pid(), daemon_command);
    return daemons.size() == 1 && first.stderr_text().find("[service] start finished: ") != std::string::npos;
  }, 30s)) << first.stderr_text();
  const std::uint32_t stale = daemons[0];
  // Inherited as they are, plus the service port; never the version.
  EXPECT_EQ(environment_of(stale),
            (std::vector<std::string>{"VELTRIN_DASHBOARD_PORT=" + port,
                                      "VELTRIN_PORT=" + std::to_string(environment.service_port)}));
  veltrin::wait_for_port(environment.dashboard_port, 20s);
  // The daemon's output has to arrive before the kill, as nothing more is forwarded afterwards.
  EXPECT_TRUE(test_support::poll_until([&] { return count(first.stderr_text(), "[dashboard] ") > 0; }, 20s))
      << first.stderr_text();
  // As a crash would: the daemon survives as an orphan.
  ::kill(static_cast<pid_t>(first.pid()), SIGKILL);
  ASSERT_TRUE(first.wait(10s));

  // The wait above looked only for the start of this line; here the process has ended and the
  // whole line, with its exit code, must be there.
  EXPECT_NE(first.stderr_text().find("[service] start finished: code 0, signal none\n"), std::string::npos)
      << first.stderr_text();
  ASSERT_TRUE(test_support::process_alive(stale));
  // The scenario needs an orphan whose parent is process 1. Where another process adopts orphans
  // it cannot be set up, so the daemon is killed before the skip and does not outlive the test.
  if (parent_of(stale) != 1) {
    ::kill(static_cast<pid_t>(stale), SIGKILL);
    GTEST_SKIP() << "orphans are adopted by a sub-reaper here, not by process 1";
  }

  // A daemon of ours on another port, and still a child of someone: not the stale one.
  const std::uint16_t other_port = test_support::free_port();
  // Same program and arguments except for the port, and its parent is this test, so it must
  // survive the second start.
  test_support::Program bystander(
      {std::filesystem::path(executable).parent_path().string() + "/veltrin-mcp", "dashboard", "serve", "--port",
       std::to_string(other_port)},
      environment.variables());
  veltrin::wait_for_port(other_port, 20s);

  test_support::Program second({executable}, environment.variables());
  const std::string stopping =
      "[dashboard] stopping stale dashboard daemon (pid " + std::to_string(stale) + ") on port " + port + "\n";
  std::vector<std::uint32_t> fresh;
  // Also stops when the second run exits early, so a failed start doesn't use up the 30 seconds.
  // `relaunched` is then true as well; the check that a daemon really started is the size of
  // `fresh` further down.
  const bool relaunched = test_support::poll_until([&] {
    fresh = test_support::children_with_command(second.pid(), daemon_command);
    return !fresh.empty() || !second.running();
  }, 30s);
  EXPECT_TRUE(relaunched);
  EXPECT_FALSE(test_support::process_alive(stale));
  EXPECT_NE(second.stderr_text().find(stopping), std::string::npos) << second.stderr_text();
  EXPECT_EQ(second.stderr_text().find("still holds port"), std::string::npos);
  EXPECT_TRUE(bystander.running());
  // The new daemon is the one serving the port.
  veltrin::wait_for_port(environment.dashboard_port, 20s);
  ASSERT_EQ(fresh.size(), 1u);
  // Ties the port to the new daemon's pid; an open port alone could belong to any process.
  EXPECT_EQ(listener_of(environment.dashboard_port), fresh[0]);
  // The new daemon's own output follows the stopping line.
  EXPECT_TRUE(test_support::poll_until([&] { return count(second.stderr_text(), "[dashboard] ") > 1; }, 20s))
      << second.stderr_text();
  kill_with_children(second);
  kill_with_children(bystander);
  // Needed only when the second run failed to stop it, so that a failing test leaves no daemon
  // behind.
  if (test_support::process_alive(stale)) ::kill(static_cast<pid_t>(stale), SIGKILL);
}

TEST(Supervision, AMissingSidecarEndsTheStartWithTheSpawnError) {
  if (!test_support::init_gui()) GTEST_SKIP() << "needs an X display";
  Environment environment;
  // A copy of the program in a directory of its own, with no sidecar beside it.
  const std::string lonely = environment.sandbox.root() + "/bin/veltrin-desktop";
  std::filesystem::create_directories(environment.sandbox.root() + "/bin");
  // The program is copied and not linked, so that its own directory is really the one without a
  // sidecar.
  std::filesystem::copy_file(test_support::desktop_exe(), lonely);
  test_support::Program program({lonely}, environment.variables());
  const auto status = program.wait(30s);
  // An empty status means that the program was still running after 30 seconds. It is killed here,
  // and the comparison with 101 then fails, because an empty optional equals no number.
  if (!status) kill_with_children(program);
  EXPECT_EQ(status, 101);
  EXPECT_NE(program.stderr_text().find("failed to spawn veltrin-mcp start: No such file or directory\n"),
            std::string::npos)
      << program.stderr_text();
  EXPECT_TRUE(test_support::children_with_command(program.pid(), "").empty());
}

}  // namespace
