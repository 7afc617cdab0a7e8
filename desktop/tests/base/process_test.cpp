/*
 * Checks the process functions of the shell namespace against real child processes: starting them,
 * streaming or capturing their output, killing and reaping them. A test scripts a helper
 * executable through its arguments, runs it through one of the entry points, then compares bytes,
 * ExitStatus values and error texts. Results are guarded with ASSERT before they are dereferenced,
 * because a failed ASSERT leaves the test while a failed EXPECT goes on. Some tests change
 * process-wide state (signal handling, environment, standard output), so they must not run beside
 * others on threads of the same process.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "base/line_splitter.hpp"
#include "support/paths.hpp"
#include "support/release_fixtures.hpp"
#include "support/resident.hpp"

namespace {

using Kind = shell::ChildEvent::Kind;

shell::Command child(std::vector<std::string> steps) {
  shell::Command command(test_support::helper("child"));
  command.args(std::move(steps));
  return command;
}

// Blocks until next() comes back empty, which happens after the terminated event, so the stream is
// used up afterwards. A child that never ends would hang the caller here.
std::vector<shell::ChildEvent> all_events(shell::EventStream& events) {
  std::vector<shell::ChildEvent> seen;
  while (auto event = events.next()) seen.push_back(std::move(*event));
  return seen;
}

// Lines keep their terminator and their order within one kind. How the two output streams
// interleaved is lost, so tests do not depend on it.
std::vector<std::string> lines_of(const std::vector<shell::ChildEvent>& events, Kind kind) {
  std::vector<std::string> lines;
  for (const auto& event : events) {
    if (event.kind == kind) lines.push_back(event.bytes);
  }
  return lines;
}

// A failed capture is recorded as a non-fatal failure and replaced by a default Output, so callers
// can go on to compare fields without checking first. The error() call runs only when the
// expectation fails.
shell::Output run_ok(const shell::Command& command) {
  auto output = shell::run_captured(command);
  EXPECT_TRUE(output) << output.error().message;
  return output ? *output : shell::Output{};
}

TEST(Spawn, SplitsOutputIntoRawLines) {
  const struct {
    const char* what;
    std::vector<std::string> steps;
    std::vector<std::string> lines;
  } cases[] = {
      {"line feeds", {"out", "a\\nb\\n"}, {"a\n", "b\n"}},
      {"carriage returns only", {"out", "one\\rtwo\\r"}, {"one\r", "two\r"}},
      {"CRLF stays one line", {"out", "a\\r\\nb\\r\\n"}, {"a\r\n", "b\r\n"}},
      {"CR before a later LF stays inside", {"out", "a\\rb\\nc\\r"}, {"a\rb\n", "c\r"}},
      {"no final terminator", {"out", "a\\nlast"}, {"a\n", "last"}},
      {"invalid UTF-8 kept as bytes", {"out", "\\xff\\xc3(\\n"}, {"\xff\xc3(\n"}},
      {"pieces of one line joined", {"out", "par", "sleep", "20", "out", "tial\\n"}, {"partial\n"}},
      {"nothing", {}, {}},
  };
  // Each case gets its own child. In the "pieces" case the child pauses between "par" and
  // "tial\n", so the unfinished start must be held over from one read to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto spawned = shell::spawn(child(c.steps));
    ASSERT_TRUE(spawned) << spawned.error().message;
    const auto events = all_events(spawned->events);
    EXPECT_EQ(lines_of(events, Kind::stdout_line), c.lines);
    // back() on an empty vector is undefined, so emptiness has to end the test first.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Kind::terminated);
    EXPECT_EQ(events.back().status, (shell::ExitStatus{0, std::nullopt}));
  }
}

// The helper writes the given number of x characters and a line feed. With 1048575 of them the
// line is exactly 1 MiB including its terminator and arrives as one event. With 2097157 it comes
// as two full pieces of 1048576 and a rest of "xxxxx\n"; only the last piece carries the line
// feed.
TEST(Spawn, DeliversAMebibyteLineWholeAndALongerOneInPieces) {
  constexpr std::size_t k_mib = 1 << 20;
  auto whole = shell::spawn(child({"big", std::to_string(k_mib - 1)}));
  ASSERT_TRUE(whole);
  EXPECT_EQ(lines_of(all_events(whole->events), Kind::stdout_line),
            (std::vector<std::string>{std::string(k_mib - 1, 'x') + "\n"}));
  auto longer = shell::spawn(child({"big", std::to_string(2 * k_mib + 5)}));
  ASSERT_TRUE(longer);
  EXPECT_EQ(lines_of(all_events(longer->events), Kind::stdout_line),
            (std::vector<std::string>{std::string(k_mib, 'x'), std::string(k_mib, 'x'), "xxxxx\n"}));
}

// A child that never ends its line costs us one piece at a time, not the whole line.
TEST(Spawn, AFloodWithoutALineFeedKeepsOurMemoryBounded) {
  constexpr std::size_t k_flood = std::size_t{200} << 20;
  test_support::PeakResident resident;
  auto spawned = shell::spawn(child({"flood", std::to_string(k_flood)}));
  ASSERT_TRUE(spawned);
  std::size_t total = 0;
  std::size_t longest = 0;
  // Events are dropped one at a time. Collecting them with all_events would hold all 200 MiB in
  // this process and defeat the memory check below.
  while (auto event = spawned->events.next()) {
    if (event->kind != Kind::stdout_line) continue;
    total += event->bytes.size();
    longest = std::max(longest, event->bytes.size());
  }
  // The pieces must add up to every byte written, and the largest must reach the splitter's limit
  // exactly: neither lost bytes nor an oversized piece would pass.
  EXPECT_EQ(total, k_flood);
  EXPECT_EQ(longest, shell::LineSplitter::k_default_max_line);
  EXPECT_LT(resident.growth(), 32 * test_support::k_mib);
}

TEST(Spawn, KeepsTheStreamsApartAndEndsWithOneTerminatedEvent) {
  auto spawned = shell::spawn(child({"err", "e1\\n", "out", "o1\\n", "err", "e2", "out", "o2\\n", "exit", "3"}));
  ASSERT_TRUE(spawned);
  const auto events = all_events(spawned->events);
  EXPECT_EQ(lines_of(events, Kind::stdout_line), (std::vector<std::string>{"o1\n", "o2\n"}));
  EXPECT_EQ(lines_of(events, Kind::stderr_line), (std::vector<std::string>{"e1\n", "e2"}));
  int terminated = 0;
  // The comparison adds 1 or 0, so this counts the terminated events wherever they stand in the
  // list.
  for (const auto& event : events) terminated += event.kind == Kind::terminated;
  EXPECT_EQ(terminated, 1);
  EXPECT_EQ(events.back().kind, Kind::terminated);
  EXPECT_EQ(events.back().status, (shell::ExitStatus{3, std::nullopt}));
  // Asking again after the end must give an empty result at once, not block or repeat the
  // terminated event.
  EXPECT_FALSE(spawned->events.next());
}

// A consumer may take single events first and then whole runs: nothing is handed out twice or lost.
TEST(Spawn, RunsGoOnWhereSingleEventsLeftOff) {
  auto spawned = shell::spawn(child({"out", "a\\nb\\nc\\nd\\n", "exit", "4"}));
  ASSERT_TRUE(spawned);
  std::vector<std::string> lines;
  // Takes "a\n" and "b\n" singly. "c\n", "d\n" and the terminated event are left for next_runs,
  // even if all four lines were read from the pipe together.
  for (int i = 0; i < 2; ++i) {
    auto event = spawned->events.next();
    ASSERT_TRUE(event);
    lines.push_back(event->bytes);
  }
  std::vector<shell::EventRun> runs;
  // Stays empty if no terminated run arrives, so the comparison at the end fails in that case too.
  std::optional<shell::ExitStatus> status;
  while (spawned->events.next_runs(runs)) {
    for (const auto& run : runs) {
      if (run.kind == Kind::terminated) status = run.status;
      if (run.kind != Kind::stdout_line) continue;
      // A string is built from each line here because runs is handed back to next_runs on the next
      // pass.
      for (std::size_t i = 0; i < run.lines.size(); ++i) lines.emplace_back(run.lines.line(i));
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "b\n", "c\n", "d\n"}));
  EXPECT_EQ(status, (shell::ExitStatus{4, std::nullopt}));
  EXPECT_FALSE(spawned->events.next());
}

// A status holds either a code or a signal, never both in these cases, and describe() prints the
// absent one as "none".
TEST(Spawn, ReportsHowTheChildEnded) {
  const struct {
    std::vector<std::string> steps;
    shell::ExitStatus status;
    const char* described;
  } cases[] = {
      {{"exit", "0"}, {0, std::nullopt}, "code 0, signal none"},
      {{"exit", "3"}, {3, std::nullopt}, "code 3, signal none"},
      {{"raise", "15"}, {std::nullopt, 15}, "code none, signal 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.described);
    const auto output = run_ok(child(c.steps));
    EXPECT_EQ(output.status, c.status);
    EXPECT_EQ(shell::describe(output.status), c.described);
  }
}

// A dumped core changes how the kernel reports the signal (CLD_DUMPED, not CLD_KILLED); it still
// ended by a signal, with no exit code.
TEST(Spawn, ReportsAChildThatDumpedCoreAsEndedByItsSignal) {
  // The child changes into the given directory before it raises signal 6, so a core file written
  // under a relative pattern lands there and not in the test's working directory.
  const auto aborting = [](const test_support::TempDir& dir) {
    return std::vector<std::string>{"core-limit", "chdir", dir.path(), "raise", "6"};
  };
  // Whether this machine dumps at all (the hard limit, a piped core_pattern without its handler):
  // the same steps once in a child we reap ourselves.
  test_support::TempDir probe_dir;
  std::vector<std::string> texts{test_support::helper("child")};
  for (auto& step : aborting(probe_dir)) texts.push_back(step);
  // Pointers are taken only once texts is complete: a later push_back could reallocate the vector
  // and move the strings, leaving argv dangling.
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  // posix_spawn finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGABRT) << "status " << raw;
  // Without a dump on this machine the status would be the ordinary killed-by-signal one, which
  // proves nothing here, so the test is skipped and names the pattern as the likely reason.
  if (!WCOREDUMP(raw)) {
    std::string pattern = test_support::read_file("/proc/sys/kernel/core_pattern");
    while (!pattern.empty() && pattern.back() == '\n') pattern.pop_back();
    GTEST_SKIP() << "the kernel dumps no core here (core_pattern \"" << pattern << "\")";
  }

  // A fresh directory keeps the core of the probe away from the run under test.
  test_support::TempDir dir;
  const auto output = run_ok(child(aborting(dir)));
  EXPECT_EQ(output.status, (shell::ExitStatus{std::nullopt, 6}));
  EXPECT_EQ(shell::describe(output.status), "code none, signal 6");
}

// A signal the application ignores or blocks (it ignores SIGPIPE) is the child's default again.
TEST(Spawn, StartsTheChildWithDefaultSignalHandling) {
  // SIGPIPE is both ignored and blocked in this process, since exec would pass on either one. The
  // earlier handler and mask are saved to be put back.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t pipe_signal;
  sigset_t mask;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_signal, &mask), 0);
  // The child raises 13 (SIGPIPE on Linux) without touching its own handling. If the ignore or the
  // block had reached it, it would survive and go on to "exit 0", so ending by the signal shows
  // that both were reset.
  auto output = shell::run_captured(child({"raise-inherited", "13", "exit", "0"}));
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  // Checked only after the mask and the handler are restored, because a failed ASSERT returns and
  // would leave SIGPIPE altered for later tests.
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->status, (shell::ExitStatus{std::nullopt, SIGPIPE}));
}

TEST(Spawn, PassesArgumentsVerbatimWithoutAShell) {
  // The helper prints each argument followed by a bar. The empty last argument therefore shows as
  // the second bar of "*||"; had it been dropped, only one would be there. A shell would have
  // expanded $HOME and the star.
  const auto output = run_ok(child({"args", "two words", "$HOME;echo hi", "*", ""}));
  EXPECT_EQ(output.stdout_bytes, "two words|$HOME;echo hi|*||\n");
}

TEST(Spawn, InheritsTheEnvironmentPlusAddedVariables) {
  ::setenv("PROCESS_TEST_INHERITED", "kept", 1);
  ::setenv("PROCESS_TEST_REPLACED", "old", 1);
  auto command = child({"env", "PROCESS_TEST_INHERITED", "env", "PROCESS_TEST_REPLACED", "env",
                        "PROCESS_TEST_ADDED", "env", "PROCESS_TEST_NEVER"});
  // For a variable set twice the later value wins: "first" is replaced by "new", which also
  // overrides the inherited "old". The value "a=b c" shows that an equals sign or a space inside a
  // value survives.
  command.env("PROCESS_TEST_REPLACED", "first").env("PROCESS_TEST_ADDED", "a=b c").env("PROCESS_TEST_REPLACED", "new");
  const auto output = run_ok(command);
  EXPECT_EQ(output.stdout_bytes,
            "PROCESS_TEST_INHERITED=kept\nPROCESS_TEST_REPLACED=new\nPROCESS_TEST_ADDED=a=b c\n"
            "PROCESS_TEST_NEVER unset\n");
}

TEST(Spawn, LeaksNoDescriptorIntoTheChild) {
  // Opened the careless way, as a library might.
  const int careless = ::open("/dev/null", O_RDONLY);
  // Without O_CLOEXEC this descriptor stays open across an exec, so unless spawning closes it, its
  // number would appear after "0 1 2" in the child's list.
  ASSERT_GE(careless, 0);
  const auto output = run_ok(child({"fds"}));
  ::close(careless);
  EXPECT_EQ(output.stdout_bytes, "fds 0 1 2\n");
}

TEST(Spawn, ReleasingTheHandleClosesStdinAndLeavesTheChildRunning) {
  auto spawned = shell::spawn(child({"wait-stdin", "out", "stdin closed\\n", "exit", "4"}));
  ASSERT_TRUE(spawned);
  // Assigning an empty Child destroys the old handle and with it our end of the stdin pipe. The
  // child waits for that end of file, then prints and exits with 4; a signal in the status would
  // mean that releasing the handle had killed it.
  spawned->child = shell::Child();
  const auto events = all_events(spawned->events);
  EXPECT_EQ(lines_of(events, Kind::stdout_line), (std::vector<std::string>{"stdin closed\n"}));
  EXPECT_EQ(events.back().status, (shell::ExitStatus{4, std::nullopt}));
}

TEST(Spawn, DroppingTheStreamLetsTheChildFinishItsOutput) {
  // 4 MiB is far more than the pipe holds: the child ends only if its output is still read.
  auto spawned = shell::spawn(child({"lines", "65536", "64"}));
  ASSERT_TRUE(spawned);
  // The number is noted while the handle is at hand, to look the process up in /proc later.
  const pid_t pid = static_cast<pid_t>(spawned->child.pid());
  spawned->events = shell::EventStream();
  // Waiting on /proc keeps the child unreaped by us; the facility's waiter reaps it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // An ended but unreaped child still has its /proc entry, so the entry vanishing shows both that
  // the child finished and that it was reaped. The deadline turns a stuck child into a failure
  // after 10 seconds.
  while (std::filesystem::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

// The child ignores SIGTERM and would run forever, so only SIGKILL (9) can produce the expected
// status.
TEST(Kill, EndsTheChildWithSigkill) {
  auto spawned = shell::spawn(child({"ignore-term", "forever"}));
  ASSERT_TRUE(spawned);
  EXPECT_GT(spawned->child.pid(), 0u);
  // kill() is called on an rvalue, so the handle is given up with it. The event stream is separate
  // and still delivers the terminated event.
  auto killed = std::move(spawned->child).kill();
  EXPECT_TRUE(killed) << killed.error().message;
  const auto events = all_events(spawned->events);
  EXPECT_EQ(events.back().status, (shell::ExitStatus{std::nullopt, 9}));
}

// A child may end by itself just before its owner kills it, so a kill that comes too late counts
// as success.
TEST(Kill, SucceedsWithoutEffectOnceTheChildIsReaped) {
  auto spawned = shell::spawn(child({"exit", "0"}));
  ASSERT_TRUE(spawned);
  all_events(spawned->events);  // the terminated event comes after the reap
  auto killed = std::move(spawned->child).kill();
  EXPECT_TRUE(killed) << killed.error().message;
}

// A program that cannot be executed makes spawn itself fail with the system's error text; no child
// with an odd exit code is reported instead. The cases cover a path with a slash, a bare name
// searched on PATH, and an existing file that lacks execute permission.
TEST(Spawn, FailsWithTheSystemsMessage) {
  const struct {
    const char* what;
    std::string program;
    const char* message;
  } cases[] = {
      {"missing path", test_support::helpers_dir() + "/no-such-program", "No such file or directory"},
      {"missing on PATH", "no-such-program-on-path", "No such file or directory"},
      {"not executable", test_support::source_dir() + "/CMakeLists.txt", "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto spawned = shell::spawn(shell::Command(c.program));
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().message, c.message);
  }
}

// The name has no slash, so it has to be looked up on PATH, unlike the helper, which is given by
// its path.
TEST(RunCaptured, FindsAPlainCommandOnPath) {
  const auto output = run_ok(shell::Command("printf").args({"%s-%s", "a", "b"}));
  EXPECT_EQ(output.stdout_bytes, "a-b");
  EXPECT_EQ(output.stderr_bytes, "");
  EXPECT_EQ(output.status, (shell::ExitStatus{0, std::nullopt}));
}

// The child waits for end of file on its input before it goes on. If run_captured left an open
// input there, this test would hang; code 2 shows the wait was passed.
TEST(RunCaptured, GivesTheChildAnEmptyStdin) {
  const auto output = run_ok(child({"wait-stdin", "err", "eof\\n", "exit", "2"}));
  EXPECT_EQ(output.stderr_bytes, "eof\n");
  EXPECT_EQ(output.status.code, 2);
}

TEST(Spawn, ConnectsEachStreamAsTheCommandSays) {
  using shell::Stream;
  const struct {
    const char* what;
    Stream in, out, err;
    std::vector<std::string> steps;
    std::vector<std::string> stdout_lines, stderr_lines;
    // What must turn up on the test's own standard output, which only an inherited stream can
    // write to.
    const char* on_our_stdout;
  } cases[] = {
      {"output to /dev/null", Stream::pipe, Stream::null, Stream::pipe, {"out", "a\\n", "err", "b\\n"}, {}, {"b\n"}, ""},
      {"error to /dev/null", Stream::pipe, Stream::pipe, Stream::null, {"out", "a\\n", "err", "b\\n"}, {"a\n"}, {}, ""},
      {"output inherited", Stream::pipe, Stream::inherit, Stream::pipe, {"out", "a\\n", "err", "b\\n"}, {}, {"b\n"},
       "a\n"},
      // The handle is kept: end of file can only come from /dev/null.
      {"input from /dev/null", Stream::null, Stream::pipe, Stream::pipe, {"wait-stdin", "out", "eof\\n"}, {"eof\n"}, {},
       ""},
  };
  test_support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Our own standard output goes to a file while the child runs, so that an inherited one shows.
    const std::string ours = dir.file(std::string(c.what) + ".out");
    // Text still buffered by stdio must go out first, or it would land in the redirected output.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int file = ::open(ours.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
    auto spawned =
        shell::spawn(child(c.steps).standard_input(c.in).standard_output(c.out).standard_error(c.err));
    std::vector<shell::ChildEvent> events;
    // Drained before the redirection is undone, because a child with inherited output may write
    // until it ends.
    if (spawned) events = all_events(spawned->events);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // Comes after standard output is restored, so that a failure is printed where it can be seen
    // and an early return leaves nothing redirected.
    ASSERT_TRUE(spawned) << spawned.error().message;
    // A valid descriptor is expected exactly when the input is a pipe; otherwise the value is
    // negative.
    EXPECT_EQ(spawned->child.stdin_fd() >= 0, c.in == Stream::pipe);
    EXPECT_EQ(lines_of(events, Kind::stdout_line), c.stdout_lines);
    EXPECT_EQ(lines_of(events, Kind::stderr_line), c.stderr_lines);
    EXPECT_EQ(events.back().status, (shell::ExitStatus{0, std::nullopt}));
    EXPECT_EQ(test_support::read_file(ours), c.on_our_stdout);
  }
}

TEST(Start, HandsBackThePipedEndsAndReapsWhenDropped) {
  auto started = shell::start(child({"wait-stdin", "out", "done\\n", "exit", "5"}).standard_error(shell::Stream::null));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_FALSE(started->error);
  ASSERT_TRUE(shell::write_all(started->input.get(), "ignored"));
  // The child waits for end of file, so our write end must be closed before the read loop. Left
  // open, both sides would wait for each other forever.
  started->input.reset();
  // Smaller than the output may be, so reads are repeated until one returns 0 (end of file, the
  // child's end closed) or fails.
  char buffer[16];
  ssize_t got;
  std::string output;
  while ((got = ::read(started->output.get(), buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(got));
  EXPECT_EQ(output, "done\n");
  auto status = started->wait();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, (shell::ExitStatus{5, std::nullopt}));

  // Dropped unwaited while the child waits for its input: the pipe closes and the child is reaped.
  pid_t pid = -1;
  {
    auto dropped = shell::start(child({"wait-stdin"}));
    ASSERT_TRUE(dropped);
    pid = static_cast<pid_t>(dropped->pid());
  }
  // Checked at once, without polling: the destructor must have waited for the child before it
  // returned.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(Run, WritesTheInputOnceAndClosesIt) {
  test_support::TempDir dir;
  // run refuses piped output, and output is piped unless the command says otherwise, so both
  // streams are sent to /dev/null.
  const auto quiet = [](shell::Command command) {
    return command.standard_output(shell::Stream::null).standard_error(shell::Stream::null);
  };
  for (const std::string input : {"pass word\n", ""}) {
    SCOPED_TRACE(input);
    // The input's length serves as file name: "10" for "pass word\n" and "0" for the empty input,
    // so the two do not collide.
    const std::string file = dir.file(std::to_string(input.size()));
    auto status = shell::run(quiet(child({"stdin-to", file, "exit", "3"})), input);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, (shell::ExitStatus{3, std::nullopt}));
    EXPECT_EQ(test_support::read_file(file), input);
  }

  // Far more than a pipe holds, to a child that reads nothing: an error, not a signal to us.
  auto status = shell::run(quiet(child({"exit", "0"})), std::string(1 << 20, 'x'));
  // The child exits without reading, so the write of 1 MiB cannot complete and ends with EPIPE,
  // reported as "Broken pipe".
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "Broken pipe");
  // A SIGPIPE that was merely blocked during the write would still be pending and strike later, so
  // none may be left over.
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));

  // Only the input is redirected here; the still piped output is enough for the refusal.
  auto piped = shell::run(child({"exit", "0"}).standard_input(shell::Stream::null));
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message, "run takes no piped output");
}

// The input arrives, standard error comes back (its end only, past the cap) and the other
// streams go where the command says.
TEST(RunKeepingError, HandsTheInputOverAndKeepsTheEndOfStandardError) {
  test_support::TempDir dir;
  // With a cap of 10, the child's 11 bytes "first line\n" and 10 bytes "last line\n" leave exactly
  // the last 10 bytes.
  auto finished = shell::run_keeping_error(
      child({"stdin-to", dir.file("in"), "err", "first line\n", "err", "last line\n", "exit", "4"})
          .standard_output(shell::Stream::null),
      "pass word\n", 10);
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_EQ(finished->status, (shell::ExitStatus{4, std::nullopt}));
  EXPECT_EQ(finished->error_tail, "last line\n");
  EXPECT_EQ(test_support::read_file(dir.file("in")), "pass word\n");

  // Called without input or cap: text shorter than the default cap comes back whole, with no
  // terminator added.
  auto whole = shell::run_keeping_error(child({"err", "said", "exit", "0"}).standard_output(shell::Stream::null));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->error_tail, "said");

  auto piped = shell::run_keeping_error(child({"exit", "0"}));
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message, "run_keeping_error takes no piped output");
}

// Past the cap of a stream the child is killed and the capture refused; what was read stays
// within the cap, however much the child would write.
TEST(RunCaptured, RefusesAStreamPastItsCapAndKillsTheChild) {
  test_support::PeakResident resident;
  // 200 MiB is well past the default cap of 67108864 bytes (64 MiB).
  auto flooded = shell::run_captured(child({"flood", std::to_string(std::size_t{200} << 20)}));
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error().message, "the program's standard output passed 67108864 bytes; the program was killed");
  EXPECT_LT(resident.growth(), 200 * test_support::k_mib);

  const struct {
    std::vector<std::string> steps;
    const char* message;
  } cases[] = {
      {{"out", "0123456789\\n", "forever"}, "the program's standard output passed 8 bytes; the program was killed"},
      {{"err", "0123\n4567\n8", "forever"}, "the program's standard error passed 8 bytes; the program was killed"},
  };
  // Each child writes 11 bytes against a cap of 8. The second spreads them over several lines, so
  // the cap counts the stream's total and not the length of a line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto capped = shell::run_captured(child(c.steps), 8);
    ASSERT_FALSE(capped);  // returning at all means the child that runs forever was ended
    EXPECT_EQ(capped.error().message, c.message);
  }
  // Standard error is exactly 8 bytes here ("4567\n" is 5, "012" is 3), which is still allowed.
  // Both streams together make 12, so each is measured against the cap on its own.
  auto at_cap = shell::run_captured(child({"out", "0123", "err", "4567\n012"}), 8);
  ASSERT_TRUE(at_cap) << at_cap.error().message;
  EXPECT_EQ(at_cap->stdout_bytes, "0123");
  EXPECT_EQ(at_cap->stderr_bytes, "4567\n012");
}

TEST(SidecarCommand, NamesTheFileBesideTheExecutable) {
  // Symbolic links are resolved, so this is the directory that really holds the test executable.
  const auto dir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  // Both spellings must give the same path: a leading directory in the name is dropped and only
  // its last component is placed beside the executable.
  for (const char* name : {"veltrin-mcp", "binaries/veltrin-mcp"}) {
    SCOPED_TRACE(name);
    auto command = shell::sidecar_command(name);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->program(), dir + "/veltrin-mcp");
    EXPECT_TRUE(command->arguments().empty());
  }
}

}  // namespace
