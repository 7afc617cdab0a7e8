// Spawning child programs (sidecars beside the executable, or commands on PATH) and reading
// their output as line events.
//
// Threads: Command is a plain value. spawn, run_captured and run_inherited may be called from
// any thread; run_* block the caller until the child has ended. Each spawned child gets three
// threads of its own: one reader per output pipe and one that waits for the child. Their events
// go to the EventStream one at a time: a reader holding a line waits until the consumer has taken
// the previous event, so a slow consumer slows the child instead of growing a queue. A stream is
// consumed by one thread at a time. Child and EventStream may be moved to other threads; a Child
// is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/result.hpp"

namespace shell {

// An owned file descriptor, closed in the destructor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  void reset();

 private:
  int m_fd = -1;
};

// What to run. The child gets exactly these arguments, the process's environment plus the added
// variables (a later value of a name wins), the process's working directory, and no descriptor
// beyond 0, 1 and 2. No shell is involved.
class Command {
 public:
  // A program with a slash is run from that path; a bare name is looked up on PATH.
  explicit Command(std::string program) : m_program(std::move(program)) {}
  Command& arg(std::string value);
  Command& args(std::vector<std::string> values);
  Command& env(std::string name, std::string value);

  const std::string& program() const { return m_program; }
  const std::vector<std::string>& arguments() const { return m_args; }
  const std::vector<std::pair<std::string, std::string>>& added_env() const { return m_env; }

 private:
  std::string m_program;
  std::vector<std::string> m_args;
  std::vector<std::pair<std::string, std::string>> m_env;
};

// The sidecar of that name beside the running executable (only the text after the last "/" of
// name counts, so "binaries/veltrin-mcp" names the same sidecar). The executable's path is taken
// once per process with links resolved. Fails only when that path cannot be found or has no
// parent directory; a missing sidecar is reported by spawn. Any thread.
Result<Command> sidecar_command(std::string_view name);

// How a child ended: code when it exited, signal when a signal killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool operator==(const ExitStatus&) const = default;
};

// "code 3, signal none"
std::string describe(const ExitStatus& status);

struct ChildEvent {
  enum class Kind { stdout_line, stderr_line, error, terminated };
  Kind kind;
  std::string bytes;   // the raw line, terminator included; the error's text for error
  ExitStatus status;   // for terminated
};

// The ordered events of one child: lines of each pipe in their order (a line ends after the
// first line feed; when the bytes at hand hold none, after the first carriage return; bytes left
// at end of file form a last line), an error event for a read error (which ends that pipe), then
// exactly one terminated event after both pipes have ended and the child has been reaped (an
// error event instead when waiting fails), then the end.
// Dropping the stream does not stop the child: its later output is read and discarded.
class EventStream {
 public:
  struct Channel;
  EventStream() = default;
  explicit EventStream(std::shared_ptr<Channel> channel) : m_channel(std::move(channel)) {}
  EventStream(EventStream&&) noexcept = default;
  EventStream& operator=(EventStream&& other) noexcept;
  ~EventStream();

  // Blocks until the next event; nullopt once the stream has ended.
  std::optional<ChildEvent> next();
  // True when next() would not block. Waits a few microseconds for a busy child's next line, so
  // a consumer can tell a burst from a pause.
  bool ready();

 private:
  std::shared_ptr<Channel> m_channel;
};

// A running child. Dropping the handle closes our end of its standard input and leaves the
// process running; only kill() stops it, and uses the handle up.
class Child {
 public:
  struct Process;
  Child() = default;
  Child(pid_t pid, Fd stdin_fd, std::shared_ptr<Process> process);
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  ~Child();

  std::uint32_t pid() const { return static_cast<std::uint32_t>(m_pid); }
  // Our end of the child's standard input, for writing to it.
  int stdin_fd() const { return m_stdin.get(); }
  // SIGKILL to this process only, through its pidfd, so a recycled pid is never hit. Succeeds
  // without effect once the child has been reaped; otherwise the error is the system's message.
  Result<void> kill() &&;

 private:
  pid_t m_pid = -1;
  Fd m_stdin;
  std::shared_ptr<Process> m_process;  // holds the pidfd, shared with the waiting thread
};

struct Spawned {
  Child child;
  EventStream events;
};

// Starts the child with its standard input, output and error on pipes to us. Fails when the
// program is missing, not executable or resources run out, with the system's message
// ("No such file or directory"). Any thread.
Result<Spawned> spawn(const Command& command);

struct Output {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Runs the child to its end with an empty standard input and captures both outputs. Fails when
// the spawn fails or reading or waiting fails. Blocks; any thread.
Result<Output> run_captured(const Command& command);

// Runs the child to its end on this process's own standard streams. Blocks; any thread.
Result<ExitStatus> run_inherited(const Command& command);

// The process-spawning facility with its default settings: it fixes the executable's path early.
Facility process_facility();

}  // namespace shell
