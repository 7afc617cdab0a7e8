// Spawning child programs (sidecars beside the executable, or commands on PATH) and reading
// their output as line events.
//
// Threads: Command is a plain value. spawn, start and the run_* calls may be called from any
// thread; run_* block the caller until the child has ended. Each spawned child gets up to three
// threads of its own: one reader per piped output and one that waits for the child. Their events
// go to the EventStream through a queue bounded in bytes: a reader whose lines do not fit waits
// until the consumer has taken what is there, so a slow consumer slows the child instead of
// growing the queue. A stream is consumed by one thread at a time. Child, Started and
// EventStream may be moved to other threads; a Child or Started is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/line_splitter.hpp"
#include "base/result.hpp"

namespace shell {

// How one of a child's standard streams is connected.
enum class Stream {
  pipe,     // a pipe to us
  inherit,  // this process's own stream
  null,     // /dev/null
};

// What to run. The child gets exactly these arguments, the process's environment plus the added
// variables (a later value of a name wins), the process's working directory, its standard streams
// as the dispositions say (pipes unless set), and no descriptor beyond 0, 1 and 2. No shell is
// involved.
class Command {
 public:
  // A program with a slash is run from that path; a bare name is looked up on PATH.
  explicit Command(std::string program) : m_program(std::move(program)) {}
  Command& arg(std::string value);
  Command& args(std::vector<std::string> values);
  Command& env(std::string name, std::string value);
  Command& standard_input(Stream stream);
  Command& standard_output(Stream stream);
  Command& standard_error(Stream stream);

  const std::string& program() const { return m_program; }
  const std::vector<std::string>& arguments() const { return m_args; }
  const std::vector<std::pair<std::string, std::string>>& added_env() const { return m_env; }
  // Indexed by the child's descriptor: 0, 1, 2.
  const Stream (&streams() const)[3] { return m_streams; }

 private:
  std::string m_program;
  std::vector<std::string> m_args;
  std::vector<std::pair<std::string, std::string>> m_env;
  Stream m_streams[3] = {Stream::pipe, Stream::pipe, Stream::pipe};
};

// The sidecar of that name beside the running executable (only the text after the last "/" of
// name counts, so "binaries/tool" names the sidecar "tool"). The executable's path is taken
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

// Events as a busy consumer takes them: the lines of one stream read together, back to back in
// one buffer, or one error or terminated event.
struct EventRun {
  ChildEvent::Kind kind;
  LineRun lines;       // for stdout_line and stderr_line: at least one
  std::string text;    // the error's text
  ExitStatus status;   // for terminated
};

// The ordered events of one child: lines of each output pipe in their order (a line ends after
// the first line feed; when the bytes at hand hold none, after the first carriage return; bytes
// left at end of file form a last line; a line above 1 MiB comes in pieces, see LineSplitter),
// an error event for a read error (which ends that pipe), then exactly one terminated event after
// both pipes have ended and the child has been reaped (an error event instead when waiting
// fails), then the end.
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
  // Blocks until events are at hand, then replaces runs with all of them, in order (those that
  // next() has not handed out yet first); false once the stream has ended. For a consumer that
  // handles many lines at once.
  bool next_runs(std::vector<EventRun>& runs);

 private:
  std::shared_ptr<Channel> m_channel;
  std::vector<EventRun> m_taken;  // taken from the channel, not yet all handed out by next()
  std::size_t m_run = 0;          // the first run of m_taken not handed out whole
  std::size_t m_line = 0;         // the lines of that run handed out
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
  // Our end of the child's standard input, for writing to it; -1 when it is not a pipe.
  int stdin_fd() const { return m_stdin.get(); }
  // Closes our end of its standard input, so that it reads the end; the handle still kills.
  void close_stdin();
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

// Starts the child; its piped output and error become line events, a piped standard input is
// the Child's to write. Fails when the program is missing, not executable or resources run out,
// with the system's message ("No such file or directory"). Any thread.
Result<Spawned> spawn(const Command& command);

// A started child whose piped streams the caller handles itself, for bytes that must not pass
// through line events (a password read into memory of the caller's own).
class Started {
 public:
  Started(pid_t pid, Fd pidfd) : m_pid(pid), m_pidfd(std::move(pidfd)) {}
  Started(Started&&) noexcept = default;
  Started& operator=(Started&&) = delete;
  // Closes our ends of the pipes and waits for the child, unless wait() has been called.
  ~Started();

  std::uint32_t pid() const { return static_cast<std::uint32_t>(m_pid); }
  // Blocks until the child has ended and reaps it. Fails with the system's message. Once only.
  Result<ExitStatus> wait();

  // Our ends of the streams the command pipes; empty for the others.
  Fd input;
  Fd output;
  Fd error;

 private:
  pid_t m_pid;
  Fd m_pidfd;
};

// Starts the child with the command's dispositions. Fails as spawn does. Any thread.
Result<Started> start(const Command& command);

struct Output {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Output a capture keeps per stream, at most.
inline constexpr std::size_t k_max_captured_bytes = std::size_t{64} << 20;  // 64 MiB

// Runs the child to its end with an empty standard input and captures its piped outputs. Fails
// when the spawn fails, reading or waiting fails, or a stream passes max_stream_bytes: then the
// child is killed first ("the program's standard output passed 67108864 bytes; the program was
// killed"). Blocks; any thread.
Result<Output> run_captured(const Command& command, std::size_t max_stream_bytes = k_max_captured_bytes);

// Runs the child to its end with the command's dispositions. A piped standard input gets input
// written to it once and is then closed; the bytes are taken at the call, not kept in the Command,
// so a secret is never copied. Fails when the command pipes output or error (nobody would read
// them), when starting or waiting fails, or with the system's message when the child stopped
// reading before input was written ("Broken pipe"; the child is still reaped). Blocks; any thread.
Result<ExitStatus> run(const Command& command, std::string_view input = {});

struct Finished {
  ExitStatus status;
  std::string error_tail;  // the end of what it wrote to its standard error
};

// Runs the child to its end as run does, with its standard error piped to us whatever the command
// says, keeping the last max_error_bytes of it: for a child whose last words tell what it did.
// Blocks; any thread.
Result<Finished> run_keeping_error(const Command& command, std::string_view input = {},
                                   std::size_t max_error_bytes = std::size_t{1} << 20);

// Runs the child to its end on this process's own standard streams, whatever the command's
// dispositions. Blocks; any thread.
Result<ExitStatus> run_inherited(const Command& command);

// The running executable's canonical path, resolved at the first call (the process facility makes
// that call at start-up), so a replaced executable does not change the answer. Any thread.
const Result<std::string>& executable_path();

}  // namespace shell
