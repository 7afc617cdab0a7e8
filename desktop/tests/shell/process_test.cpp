/*
 * Runs real child processes through the shell's process layer and checks their output lines, exit
 * status, environment, descriptors and stdin. A helper program named child carries out the steps
 * given as its arguments, so each case scripts what the process does. Tests that use spawn read
 * the event stream to its end and pick out lines by kind, while run_ok collects the whole output
 * at once.
 */
#include "shell/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace {

using Kind = shell::ChildEvent::Kind;

shell::Command child(std::vector<std::string> steps) {
  shell::Command command(test_support::helper("child"));
  command.args(std::move(steps));
  return command;
}

// Blocks until the stream ends, so a child that never exits would hang the test here.
std::vector<shell::ChildEvent> all_events(shell::EventStream& events) {
  std::vector<shell::ChildEvent> seen;
  while (auto event = events.next()) seen.push_back(std::move(*event));
  return seen;
}

std::vector<std::string> lines_of(const std::vector<shell::ChildEvent>& events, Kind kind) {
  std::vector<std::string> lines;
  for (const auto& event : events) {
    if (event.kind == kind) lines.push_back(event.bytes);
  }
  return lines;
}

// A failed start is reported but does not stop the test; the caller then compares against an empty
// Output.
shell::Output run_ok(const shell::Command& command) {
  auto output = shell::run_captured(command);
  EXPECT_TRUE(output) << output.error().message;
  return output ? *output : shell::Output{};
}

// The doubled backslashes reach the helper as two characters, which it turns into the real byte
// itself. A carriage return ends a line only when no line feed comes later: one\rtwo\r gives two
// lines, but in a\rb\nc\r the line feed closes a\rb first, and c\r is left as the last line.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto spawned = shell::spawn(child(c.steps));
    ASSERT_TRUE(spawned) << spawned.error().message;
    const auto events = all_events(spawned->events);
    EXPECT_EQ(lines_of(events, Kind::stdout_line), c.lines);
    // back() on an empty vector is undefined, so this has to stop the case first.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Kind::terminated);
    EXPECT_EQ(events.back().status, (shell::ExitStatus{0, std::nullopt}));
  }
}

TEST(Spawn, DeliversAMebibyteLineWhole) {
  // Far more than one pipe buffer holds, so the line arrives in many reads and has to be joined.
  auto spawned = shell::spawn(child({"big", "1048576"}));
  ASSERT_TRUE(spawned);
  const auto lines = lines_of(all_events(spawned->events), Kind::stdout_line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(1048576, 'x') + "\n");
}

TEST(Spawn, KeepsTheStreamsApartAndEndsWithOneTerminatedEvent) {
  auto spawned = shell::spawn(child({"err", "e1\\n", "out", "o1\\n", "err", "e2", "out", "o2\\n", "exit", "3"}));
  ASSERT_TRUE(spawned);
  const auto events = all_events(spawned->events);
  EXPECT_EQ(lines_of(events, Kind::stdout_line), (std::vector<std::string>{"o1\n", "o2\n"}));
  // e2 has no line end and is followed by output on stdout; it still comes out as a stderr line of
  // its own.
  EXPECT_EQ(lines_of(events, Kind::stderr_line), (std::vector<std::string>{"e1\n", "e2"}));
  int terminated = 0;
  for (const auto& event : events) terminated += event.kind == Kind::terminated;
  EXPECT_EQ(terminated, 1);
  EXPECT_EQ(events.back().kind, Kind::terminated);
  EXPECT_EQ(events.back().status, (shell::ExitStatus{3, std::nullopt}));
  // After the terminated event the stream stays at its end.
  EXPECT_FALSE(spawned->events.next());
}

// Exactly one of code and signal is set: a normal exit has a code, a death by signal has only the
// signal number.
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

TEST(Spawn, PassesArgumentsVerbatimWithoutAShell) {
  const auto output = run_ok(child({"args", "two words", "$HOME;echo hi", "*", ""}));
  // The helper puts a bar after each argument, so the two bars at the end show that the empty
  // argument arrived.
  EXPECT_EQ(output.stdout_bytes, "two words|$HOME;echo hi|*||\n");
}

TEST(Spawn, InheritsTheEnvironmentPlusAddedVariables) {
  ::setenv("PROCESS_TEST_INHERITED", "kept", 1);
  ::setenv("PROCESS_TEST_REPLACED", "old", 1);
  auto command = child({"env", "PROCESS_TEST_INHERITED", "env", "PROCESS_TEST_REPLACED", "env",
                        "PROCESS_TEST_ADDED", "env", "PROCESS_TEST_NEVER"});
  // The last value set for a name wins over both the earlier one and the inherited one. The second
  // equals sign in a=b c belongs to the value.
  command.env("PROCESS_TEST_REPLACED", "first").env("PROCESS_TEST_ADDED", "a=b c").env("PROCESS_TEST_REPLACED", "new");
  const auto output = run_ok(command);
  EXPECT_EQ(output.stdout_bytes,
            "PROCESS_TEST_INHERITED=kept\nPROCESS_TEST_REPLACED=new\nPROCESS_TEST_ADDED=a=b c\n"
            "PROCESS_TEST_NEVER unset\n");
}

TEST(Spawn, LeaksNoDescriptorIntoTheChild) {
  // Opened the careless way, as a library might.
  const int careless = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(careless, 0);
  const auto output = run_ok(child({"fds"}));
  ::close(careless);
  // The descriptor was opened without O_CLOEXEC, so it would survive the exec unless spawn keeps
  // it out.
  EXPECT_EQ(output.stdout_bytes, "fds 0 1 2\n");
}

TEST(Spawn, ReleasingTheHandleClosesStdinAndLeavesTheChildRunning) {
  auto spawned = shell::spawn(child({"wait-stdin", "out", "stdin closed\\n", "exit", "4"}));
  ASSERT_TRUE(spawned);
  // Replacing the handle drops the old one and with it our end of the child's stdin. The child
  // then sees end of file and goes on; it is not killed, as its exit code 4 shows.
  spawned->child = shell::Child();
  const auto events = all_events(spawned->events);
  EXPECT_EQ(lines_of(events, Kind::stdout_line), (std::vector<std::string>{"stdin closed\n"}));
  EXPECT_EQ(events.back().status, (shell::ExitStatus{4, std::nullopt}));
}

TEST(Spawn, DroppingTheStreamLetsTheChildFinishItsOutput) {
  // 4 MiB is far more than the pipe holds: the child ends only if its output is still read.
  auto spawned = shell::spawn(child({"lines", "65536", "64"}));
  ASSERT_TRUE(spawned);
  // Taken now so that the child can still be watched after its stream is dropped.
  const pid_t pid = static_cast<pid_t>(spawned->child.pid());
  spawned->events = shell::EventStream();
  // Waiting on /proc keeps the child unreaped by us; the facility's waiter reaps it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A dead child that nobody has waited for keeps its entry in /proc, so the entry going away
  // proves both the exit and the reap.
  while (std::filesystem::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(Kill, EndsTheChildWithSigkill) {
  // With SIGTERM ignored and no end of its own, the child can be stopped only by SIGKILL.
  auto spawned = shell::spawn(child({"ignore-term", "forever"}));
  ASSERT_TRUE(spawned);
  EXPECT_GT(spawned->child.pid(), 0u);
  // kill is called on an rvalue, so the handle is given up with the call.
  auto killed = std::move(spawned->child).kill();
  EXPECT_TRUE(killed) << killed.error().message;
  const auto events = all_events(spawned->events);
  EXPECT_EQ(events.back().status, (shell::ExitStatus{std::nullopt, 9}));
}

TEST(Kill, SucceedsWithoutEffectOnceTheChildIsReaped) {
  auto spawned = shell::spawn(child({"exit", "0"}));
  ASSERT_TRUE(spawned);
  // Draining the stream first is what makes sure the pid is no longer ours to signal.
  all_events(spawned->events);  // the terminated event comes after the reap
  auto killed = std::move(spawned->child).kill();
  EXPECT_TRUE(killed) << killed.error().message;
}

// The program fails to start, yet the error comes back from spawn itself and not as an event of a
// child that died early. CMakeLists.txt exists but has no execute bit, which tells a permission
// error from a missing file.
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

TEST(RunCaptured, FindsAPlainCommandOnPath) {
  const auto output = run_ok(shell::Command("printf").args({"%s-%s", "a", "b"}));
  EXPECT_EQ(output.stdout_bytes, "a-b");
  EXPECT_EQ(output.stderr_bytes, "");
  EXPECT_EQ(output.status, (shell::ExitStatus{0, std::nullopt}));
}

TEST(RunCaptured, GivesTheChildAnEmptyStdin) {
  const auto output = run_ok(child({"wait-stdin", "err", "eof\\n", "exit", "2"}));
  EXPECT_EQ(output.stderr_bytes, "eof\n");
  // A non-zero exit is a result here, not an error, so run_ok still passes. Without end of file on
  // stdin the first step would wait for ever.
  EXPECT_EQ(output.status.code, 2);
}

TEST(SidecarCommand, NamesTheFileBesideTheExecutable) {
  // Resolves the link in /proc to the real path of the test program, whose folder is where a
  // sidecar is looked for.
  const auto dir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  // Only the last part of the name counts, so binaries/veltrin-mcp gives the same path as the
  // plain name.
  for (const char* name : {"veltrin-mcp", "binaries/veltrin-mcp"}) {
    SCOPED_TRACE(name);
    auto command = shell::sidecar_command(name);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->program(), dir + "/veltrin-mcp");
    EXPECT_TRUE(command->arguments().empty());
  }
}

}  // namespace
