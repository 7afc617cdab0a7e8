/*
 * Tests the dashboard's process handling with real child processes, sockets and signals: choosing
 * a version, forwarding output, launching, stopping at exit and clearing a stale daemon off a
 * port. Helper programs play the children, either following a list of steps or standing in for the
 * sidecar. Captured swaps a standard stream for a file, so the exact log text can be compared.
 * Since streams, environment and signal settings belong to the whole process, tests restore a
 * redirected stream before it is used again, and guards kill children that a failed check would
 * leave behind.
 */
#include "app/dashboard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/ports.hpp"
#include "support/loopback.hpp"
#include "support/paths.hpp"
#include "support/resident.hpp"
#include "support/window_support.hpp"

namespace {

using namespace std::chrono_literals;

// Tests the condition before the clock, so a condition that already holds succeeds even with a
// zero limit. Used where output or state arrives from another thread or process.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Sends one of our standard streams to a temporary file until destroyed.
class Captured {
 public:
  explicit Captured(int fd) : m_fd(fd), m_saved(::dup(fd)), m_file(std::tmpfile()) {
    // Text still buffered from before belongs to the old destination, so it is flushed before the
    // descriptor is switched.
    std::fflush(nullptr);
    ::dup2(::fileno(m_file), m_fd);
  }
  ~Captured() {
    ::dup2(m_saved, m_fd);
    ::close(m_saved);
    std::fclose(m_file);
  }
  std::string text() const {
    std::string text;
    char buffer[4096];
    ssize_t count;
    // The redirected stream shares its file offset with m_file. pread leaves that offset alone, so
    // text can be read while writers go on appending; a plain read would move the place of the
    // next write.
    for (off_t at = 0; (count = ::pread(::fileno(m_file), buffer, sizeof buffer, at)) > 0; at += count) {
      text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
  }
  bool shows(const std::string& part) const { return text().find(part) != std::string::npos; }

 private:
  int m_fd;
  // Duplicate of the original stream, put back and closed by the destructor.
  int m_saved;
  std::FILE* m_file;
};

using test_support::free_port;

shell::Spawned spawn_child(std::vector<std::string> steps) {
  // The steps are a small script for the helper, such as "out" with a text, or "exit" with a code.
  // Escapes like \\n reach it as a backslash and a letter.
  auto spawned = shell::spawn(shell::Command(test_support::helper("child")).args(std::move(steps)));
  EXPECT_TRUE(spawned) << spawned.error().message;
  return std::move(*spawned);
}

std::string stub() { return test_support::helper("veltrin-mcp-stub"); }

// The launches look for the sidecar beside the running executable: here, the test program.
void place_sidecar_stub() {
  const auto sidecar = std::filesystem::canonical("/proc/self/exe").parent_path() / "veltrin-mcp";
  // symlink_status does not follow the link, so even a dangling link counts as present and is left
  // in place.
  if (std::filesystem::exists(std::filesystem::symlink_status(sidecar))) return;
  // The process id keeps parallel test programs from staging under the same name.
  const auto staged = sidecar.string() + "." + std::to_string(::getpid());
  std::filesystem::create_symlink(stub(), staged);
  std::filesystem::rename(staged, sidecar);  // atomic against a parallel test program
}

shell::AppHandle make_app() {
  shell::Builder builder;
  // The launch and stop functions find the owned child through this state, so it has to be
  // registered before the app is built.
  builder.manage(std::make_shared<veltrin::DashboardState>());
  auto app = builder.build(nlohmann::json::object());
  EXPECT_TRUE(app);
  return *app;
}

std::optional<std::uint32_t> listener_pid(std::uint16_t port) {
  // The LISTEN filter leaves out connected clients, and -t prints bare process ids. If several are
  // listed, stoul stops at the first line end and the first one is taken.
  auto listed = shell::run_captured(
      shell::Command("lsof").args({"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"}));
  if (!listed || listed->status.code != 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(listed->stdout_bytes));
}

// Starts an orphaned stand-in daemon on the port, as a killed earlier run leaves it.
std::uint32_t start_orphan(std::uint16_t port, std::vector<std::string> extra = {}) {
  std::vector<std::string> words{"dashboard", "serve", "--port", std::to_string(port), "--orphan"};
  words.insert(words.end(), extra.begin(), extra.end());
  auto started = shell::run_captured(shell::Command(stub()).args(words));
  EXPECT_TRUE(started);
  // The listener has to be up before lsof is asked for its pid.
  veltrin::wait_for_port(port, 10s);
  const auto pid = listener_pid(port);
  EXPECT_TRUE(pid);
  // Zero stands for failure. Callers assert against it, and KillOnExit ignores it.
  return pid.value_or(0);
}

struct KillOnExit {
  std::uint32_t pid;
  ~KillOnExit() {
    // A pid of 0 would make kill signal the test program's whole process group.
    if (pid) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
};

// A version of exactly three dot-separated numbers gives no value. Everything else in the table,
// the empty string included, comes back unchanged: "4.4.0" yields nothing, "4.4.0+build" yields
// itself.
TEST(ResolveSidecarVersion, HandsOverAllButPlainReleaseVersions) {
  const struct {
    const char* version;
    bool handed_over;
  } cases[] = {
      {"4.4.0", false},  {"0.0.0", false},         {"10.20.300", false},    {"4.4.0-beta.1", true},
      {"4.4", true},     {"4.4.0.1", true},        {"4..0", true},          {"4.4.0+build", true},
      {"", true},        {"v4.4.0", true},          {"4.4.x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const auto version = veltrin::resolve_sidecar_version(c.version);
    EXPECT_EQ(version.has_value(), c.handed_over);
    if (version) {
      EXPECT_EQ(*version, c.version);
    }
  }
}

TEST(IsStaleDashboard, RecognisesOnlyOurOrphanOnThisPort) {
  // The stale rows share three things: parent 1, a veltrin-mcp program name directly before
  // "dashboard serve", and the port after that pair. The name may carry a target suffix or .exe,
  // and its path may hold spaces, so splitting at the first space would not find it. A directory
  // called veltrin-mcp does not count, and the port is compared as text, so 08686 is not 8686.
  const struct {
    std::uint32_t parent;
    const char* command_line;
    bool stale;
  } cases[] = {
      {1, "/opt/app/veltrin-mcp dashboard serve --port 8686", true},
      {1, "/opt/app/veltrin-mcp dashboard serve --port=8686", true},
      {1, "veltrin-mcp dashboard serve --port 8686", true},
      {1, "/opt/app/veltrin-mcp-x86_64-unknown-linux-gnu dashboard serve --port 8686", true},
      {1, "C:\\app\\veltrin-mcp.exe dashboard serve --port 8686", true},
      {1, "/opt/my app/veltrin-mcp dashboard serve --port 8686", true},
      {1, "/opt/my  app/veltrin-mcp  dashboard\tserve --verbose --port 8686", true},
      {1, "/opt/app/veltrin-mcp dashboard serve --host 127.0.0.1 --port 8686 --quiet", true},
      {4242, "/opt/app/veltrin-mcp dashboard serve --port 8686", false},
      {0, "/opt/app/veltrin-mcp dashboard serve --port 8686", false},
      {1, "/opt/app/veltrin-mcp dashboard serve --port 9000", false},
      {1, "/opt/app/veltrin-mcp dashboard serve --port 08686", false},
      {1, "/opt/app/veltrin-mcp dashboard serve --port=08686", false},
      {1, "/opt/app/veltrin-mcp dashboard serve", false},
      {1, "/opt/app/veltrin-mcp dashboard serve --port", false},
      {1, "/opt/app/veltrin-mcp --port 8686 dashboard serve", false},
      {1, "/opt/app/xveltrin-mcp dashboard serve --port 8686", false},
      {1, "/opt/app/veltrin-mcpx dashboard serve --port 8686", false},
      {1, "/opt/veltrin-mcp/python dashboard serve --port 8686", false},
      {1, "dashboard serve --port 8686", false},
      {1, "/opt/app/veltrin-mcp serve dashboard --port 8686", false},
      // Only the first pair counts, even when a later one would match.
      {1, "/usr/bin/python dashboard serve /opt/app/veltrin-mcp dashboard serve --port 8686", false},
      {1, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command_line);
    EXPECT_EQ(veltrin::is_stale_dashboard(c.parent, c.command_line, 8686), c.stale);
  }
}

TEST(ForwardDashboardOutput, PrefixesEachLineOnTheMatchingStream) {
  // Covers a plain line, a carriage return, invalid UTF-8 and a last line without a line feed.
  auto child = spawn_child({"out", "first\\n", "err", "warning\\r\\n", "out", "bad \\xff\\xe2\\x82(\\n",
                            "out", "no terminator"});
  std::string out, err;
  {
    // The inner scope puts the real streams back before the checks, so failure messages do not end
    // up in the capture files.
    Captured captured_out(STDOUT_FILENO);
    Captured captured_err(STDERR_FILENO);
    // Returns once the child's events are used up, so the captured text is complete when it is
    // read.
    veltrin::forward_dashboard_output(std::move(child.events));
    out = captured_out.text();
    err = captured_err.text();
  }
  // A line keeps its own line feed and gets another, hence the blank lines; the unterminated one
  // gets just the added one. The stray byte ff and the cut-off sequence e2 82 each become one
  // replacement character, and the bracket after them survives.
  EXPECT_EQ(out, "[dashboard] first\n\n[dashboard] bad \uFFFD\uFFFD(\n\n[dashboard] no terminator\n");
  EXPECT_EQ(err, "[dashboard] warning\r\n\n");
}

TEST(ForwardDashboardOutput, KeepsEveryLineOfABurstWholeAndInOrder) {
  auto child = spawn_child({"lines", "50000", "40", "out", "end\\n"});
  std::string out;
  {
    Captured captured_out(STDOUT_FILENO);
    veltrin::forward_dashboard_output(std::move(child.events));
    out = captured_out.text();
  }
  std::string expected;
  // The helper's 40 bytes a line are 39 letters and the line feed.
  const std::string line = "[dashboard] " + std::string(39, 'y') + "\n\n";
  for (int i = 0; i < 50000; ++i) expected += line;
  expected += "[dashboard] end\n\n";
  EXPECT_EQ(out.size(), expected.size());
  // Compared as a plain boolean, since a mismatch would otherwise print two texts of about 2.6 MB.
  EXPECT_TRUE(out == expected);
}

// Sends our standard output into a pipe whose reader keeps no text, only a tally of the lines:
// those with the prefix, the longest of them, and any other non-empty line.
class TalliedStdout {
 public:
  TalliedStdout() : m_saved(::dup(STDOUT_FILENO)) {
    int fds[2];
    // Close-on-exec keeps these two descriptors out of programs started later. A write end held
    // elsewhere would stop the reader from ever seeing the end of the pipe.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::fflush(nullptr);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    // The pipe has to be drained while the forwarder writes. It holds little, so a flood would
    // otherwise fill it and block the forwarder for good.
    m_reader = std::thread([this, fd = fds[0]] {
      static const std::string prefix = "[dashboard] ";
      std::string start;  // the first bytes of the current line, enough to tell its prefix
      std::size_t length = 0;
      char buffer[64 * 1024];
      ssize_t count;
      while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
          if (buffer[i] != '\n') {
            // Stops at 12 bytes, so a line of a mebibyte costs no memory, while length still
            // counts all of it, prefix included.
            if (start.size() < prefix.size()) start += buffer[i];
            ++length;
            continue;
          }
          if (start == prefix) {
            ++prefixed;
            longest = std::max(longest, length);
          } else if (length > 0) {
            // Empty lines are passed over, because the forwarder's added line feed produces one
            // after each terminated line.
            ++other;
          }
          start.clear();
          length = 0;
        }
      }
      ::close(fd);
    });
  }
  // Puts standard output back, which ends the pipe, and waits for the tally.
  void finish() {
    // Buffered text has to enter the pipe before standard output is switched back.
    std::fflush(nullptr);
    ::dup2(m_saved, STDOUT_FILENO);
    ::close(m_saved);
    m_reader.join();
  }

  // The reader thread writes these tallies without a lock, so read them after finish() has joined
  // it.
  std::size_t prefixed = 0;
  std::size_t longest = 0;
  std::size_t other = 0;

 private:
  int m_saved;
  // Has to be joined through finish() before the object goes away, since destroying a running
  // std::thread ends the program.
  std::thread m_reader;
};

// Floods from the daemon are forwarded as they come, in pieces of at most a mebibyte each with
// the prefix, and never pile up in our memory.
TEST(ForwardDashboardOutput, ForwardsFloodsInBoundedPieces) {
  // The prefix "[dashboard] " is 12 bytes long.
  const std::size_t k_prefixed_piece = 12 + test_support::k_mib;
  const struct {
    const char* what;
    std::vector<std::string> steps;
    std::size_t lines;
    std::size_t longest;
  } cases[] = {
      {"one 200 MiB line without a line feed", {"flood", std::to_string(200 * test_support::k_mib)}, 200,
       k_prefixed_piece},
      {"ten million short lines", {"lines", "10000000", "8"}, 10000000, 12 + 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::PeakResident resident;
    auto child = spawn_child(c.steps);
    TalliedStdout tally;
    veltrin::forward_dashboard_output(std::move(child.events));
    // Has to come before the checks: it completes the tallies and gives the test its standard
    // output back.
    tally.finish();
    EXPECT_EQ(tally.prefixed, c.lines);
    EXPECT_EQ(tally.longest, c.longest);
    EXPECT_EQ(tally.other, 0u);
    // Both floods exceed this limit, at 200 MiB and 10,000,000 * 8 = 80,000,000 bytes, so holding
    // either one whole in memory would show.
    EXPECT_LT(resident.growth(), 64 * test_support::k_mib);
  }
}

TEST(ForwardServiceOutput, ForwardsStderrDropsStdoutAndLogsTheEnd) {
  // One child exits by itself and one dies from a signal, so the closing line has a code or a
  // signal and "none" for the other. The unterminated "partial" still ends in a line feed, which
  // keeps the closing line separate.
  const struct {
    std::vector<std::string> steps;
    std::string err;
  } cases[] = {
      {{"out", "dropped\\n", "err", "starting\\n", "exit", "3"},
       "[service] starting\n\n[service] start finished: code 3, signal none\n"},
      {{"err", "partial", "raise", "15"}, "[service] partial\n[service] start finished: code none, signal 15\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto child = spawn_child(c.steps);
    std::string out, err;
    {
      Captured captured_out(STDOUT_FILENO);
      Captured captured_err(STDERR_FILENO);
      veltrin::forward_service_output(std::move(child.events), std::move(child.child));
      out = captured_out.text();
      err = captured_err.text();
    }
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, c.err);
  }
}

TEST(ForwardDashboardOutput, EndsWhenAWriteFails) {
  // By default, writing to a pipe without a reader kills the process. With the signal ignored the
  // write fails with an error, which is the case under test.
  std::signal(SIGPIPE, SIG_IGN);
  int broken[2];
  ASSERT_EQ(::pipe(broken), 0);
  ::close(broken[0]);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(broken[1], STDERR_FILENO);
  // The child runs on after its two lines, so its events do not end and the forwarder can return
  // in time just because a write failed.
  auto child = spawn_child({"err", "one\\n", "err", "two\\n", "forever"});
  // A join cannot time out, so the thread reports its end through this flag.
  std::atomic<bool> ended{false};
  std::thread forwarder([&] {
    veltrin::forward_dashboard_output(std::move(child.events));
    ended = true;
  });
  const bool ended_in_time = wait_until([&] { return ended.load(); });
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(broken[1]);
  // Killed before the join: if the forwarder did not stop by itself, the end of the child lets it
  // finish and the test fails instead of hanging.
  EXPECT_TRUE(std::move(child.child).kill());
  forwarder.join();
  EXPECT_TRUE(ended_in_time);
}

class Launch : public testing::Test {
 protected:
  // Once for the suite, before any launch looks for the sidecar.
  static void SetUpTestSuite() { place_sidecar_stub(); }
  // Values from the surrounding environment would otherwise be inherited by the launched programs
  // and change the lines they print.
  void SetUp() override {
    ::unsetenv("VELTRIN_MCP_VERSION");
    ::unsetenv("VELTRIN_STUB_EXIT");
  }
  shell::AppHandle app = make_app();
};

TEST_F(Launch, ServiceGetsItsPortAndOnlyAnUnplainVersion) {
  const struct {
    std::optional<std::string> version;
    const char* line;
  } cases[] = {
      {std::nullopt, "[service] start VELTRIN_PORT=9123 VELTRIN_MCP_VERSION=(unset)\n\n"},
      {"4.4.0-beta.1", "[service] start VELTRIN_PORT=9123 VELTRIN_MCP_VERSION=4.4.0-beta.1\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Captured err(STDERR_FILENO);
    ASSERT_TRUE(veltrin::launch_service(*app, 9123, c.version));
    const std::string finished = "[service] start finished: code 0, signal none\n";
    // The output arrives after the launch call has returned. The closing line comes last, so once
    // it shows, the whole text can be compared.
    ASSERT_TRUE(wait_until([&] { return err.shows(finished); }));
    EXPECT_EQ(err.text(), c.line + finished);
  }
}

TEST_F(Launch, DaemonIsRecordedForwardedAndStoppedAtExit) {
  const auto port = free_port();
  Captured out(STDOUT_FILENO);
  Captured err(STDERR_FILENO);
  ASSERT_TRUE(veltrin::launch_dashboard_daemon(*app, port, 9123));
  auto state = app->state<veltrin::DashboardState>();
  std::uint32_t pid = 0;
  {
    // The child field is shared state, so the pid is copied under the mutex. The block ends the
    // lock before stop_owned_dashboard works on the same state.
    std::lock_guard lock(state->mutex);
    ASSERT_TRUE(state->child);
    pid = state->child->pid();
  }
  // Covers an early return from a failed assertion, which would leave the daemon running.
  KillOnExit guard{pid};
  veltrin::wait_for_port(port, 10s);
  // The two streams arrive independently; a double line feed marks a whole forwarded line on each.
  ASSERT_TRUE(wait_until([&] { return out.shows("\n\n") && err.shows("\n\n"); }));
  EXPECT_EQ(out.text(), "[dashboard] serving VELTRIN_PORT=9123 VELTRIN_MCP_VERSION=(unset)\n\n");
  EXPECT_EQ(err.text(), "[dashboard] daemon stderr\n\n");

  veltrin::stop_owned_dashboard(*app);
  EXPECT_EQ(err.text(), "[dashboard] daemon stderr\n\n[dashboard] stopped dashboard daemon (pid " +
                            std::to_string(pid) + ") on exit\n");
  EXPECT_FALSE(state->child);
  EXPECT_TRUE(veltrin::wait_for_port_free(port, 5));

  veltrin::stop_owned_dashboard(*app);  // the field is empty now
  // Looks for a second "stopped" behind the first one, so a repeated call has to stay silent.
  EXPECT_EQ(err.text().find("stopped", err.text().find("stopped") + 1), std::string::npos);
}

TEST(StopOwnedDashboard, ReportsADaemonThatDiedEarlierAsStopped) {
  auto app = make_app();
  auto child = spawn_child({"exit", "0"});
  // Reads the events to their end, so the child is known to have finished before it is handed to
  // the state.
  while (child.events.next()) {
  }
  // Taken before the move below gives the child away.
  const auto pid = child.child.pid();
  app->state<veltrin::DashboardState>()->child = std::move(child.child);
  Captured err(STDERR_FILENO);
  veltrin::stop_owned_dashboard(*app);
  EXPECT_EQ(err.text(), "[dashboard] stopped dashboard daemon (pid " + std::to_string(pid) + ") on exit\n");
}

TEST(StopStaleDashboard, WritesNothingWhenNothingListensOrTheListenerIsOurs) {
  Captured err(STDERR_FILENO);
  veltrin::stop_stale_dashboard(free_port());

  const int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-filled, so the port is 0 and the system picks a free one on bind; getsockname then tells
  // which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(own, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(own, 4);
  socklen_t length = sizeof address;
  ::getsockname(own, reinterpret_cast<sockaddr*>(&address), &length);
  // Here the listener is the test process itself, which is passed over without a log line.
  veltrin::stop_stale_dashboard(ntohs(address.sin_port));
  ::close(own);
  EXPECT_EQ(err.text(), "");
}

TEST(StopStaleDashboard, LeavesAForeignListenerAlone) {
  const auto port = free_port();
  auto child = spawn_child({"listen", std::to_string(port), "forever"});
  KillOnExit guard{child.child.pid()};
  veltrin::wait_for_port(port, 10s);
  Captured err(STDERR_FILENO);
  veltrin::stop_stale_dashboard(port);
  // The child's parent is this program and not process 1, so it is reported with its full command
  // line and left running.
  EXPECT_EQ(err.text(), "[dashboard] port " + std::to_string(port) + " is held by pid " +
                            std::to_string(child.child.pid()) + " (parent " + std::to_string(::getpid()) +
                            ": " + test_support::helper("child") + " listen " + std::to_string(port) +
                            " forever); leaving it\n");
  EXPECT_FALSE(veltrin::wait_for_port_free(port, 1));
}

TEST(StopStaleDashboard, LeavesOurOwnRunningDaemonAlone) {
  const auto port = free_port();
  // The same words as a stale daemon's, but started directly by this program. The parent alone
  // makes the difference here.
  auto spawned = shell::spawn(shell::Command(stub()).args({"dashboard", "serve", "--port", std::to_string(port)}));
  ASSERT_TRUE(spawned);
  KillOnExit guard{spawned->child.pid()};
  veltrin::wait_for_port(port, 10s);
  Captured err(STDERR_FILENO);
  veltrin::stop_stale_dashboard(port);
  EXPECT_TRUE(err.shows("(parent " + std::to_string(::getpid()) + ": "));
  EXPECT_TRUE(err.shows("); leaving it\n"));
}

TEST(StopStaleDashboard, StopsAnOrphanWithTerm) {
  const auto port = free_port();
  const auto pid = start_orphan(port);
  ASSERT_NE(pid, 0u);
  KillOnExit guard{pid};
  Captured err(STDERR_FILENO);
  veltrin::stop_stale_dashboard(port);
  EXPECT_EQ(err.text(), "[dashboard] stopping stale dashboard daemon (pid " + std::to_string(pid) +
                            ") on port " + std::to_string(port) + "\n");
  // The wait is short because stop_stale_dashboard should return with the port already released.
  EXPECT_TRUE(veltrin::wait_for_port_free(port, 1));
}

TEST(StopStaleDashboard, KillsAnOrphanThatIgnoresTerm) {
  const auto port = free_port();
  const auto pid = start_orphan(port, {"--ignore-term"});
  ASSERT_NE(pid, 0u);
  KillOnExit guard{pid};
  Captured err(STDERR_FILENO);
  veltrin::stop_stale_dashboard(port);
  // The log is the same as for a daemon that obeys TERM: going on to KILL adds no line.
  EXPECT_EQ(err.text(), "[dashboard] stopping stale dashboard daemon (pid " + std::to_string(pid) +
                            ") on port " + std::to_string(port) + "\n");
  EXPECT_TRUE(veltrin::wait_for_port_free(port, 1));
}

TEST(StopStaleDashboard, NeverSignalsANewcomerWithTheDaemonsPid) {
  const auto port = free_port();
  // On TERM the daemon ends and a child of it keeps the port, so the KILL step is reached.
  const auto pid = start_orphan(port, {"--hand-over-on-term"});
  ASSERT_NE(pid, 0u);
  KillOnExit guard{pid};
  // As soon as the daemon has ended and been reaped, a newcomer takes its pid: within 4 s, so
  // before the KILL is due.
  std::optional<int> taken;
  // Runs beside the stop call, which blocks through its waiting time. The result is plain shared
  // data and is read after the join.
  std::thread taker([&] {
    auto ran = shell::run_captured(
        shell::Command(test_support::helper("pid_taker")).args({std::to_string(pid), "4"}));
    if (ran) taken = ran->status.code;
  });
  Captured err(STDERR_FILENO);
  veltrin::stop_stale_dashboard(port);
  taker.join();
  const auto text = err.text();
  // The child that kept the port has a pid of its own, which the guard does not cover. It is
  // killed before the skips below, since they leave the test at once.
  if (const auto holder = listener_pid(port)) ::kill(static_cast<pid_t>(*holder), SIGKILL);
  if (taken == 77) GTEST_SKIP() << "this system does not let a test choose a pid";
  if (taken == 1) GTEST_SKIP() << "process 1 did not reap the ended daemon within 4 s";
  ASSERT_EQ(taken, 0);

  // The pid now belongs to the newcomer, so a KILL sent to the remembered number would have hit
  // it. The guard ends it when the test returns.
  EXPECT_TRUE(test_support::process_alive(pid)) << "the newcomer was killed";
  const std::string pid_text = std::to_string(pid);
  const std::string port_text = std::to_string(port);
  // With the KILL withheld, the daemon's child still holds the port, hence the second line.
  EXPECT_EQ(text, "[dashboard] stopping stale dashboard daemon (pid " + pid_text + ") on port " + port_text +
                      "\n[dashboard] stale dashboard daemon (pid " + pid_text + ") still holds port " +
                      port_text + "\n");
}

}  // namespace
