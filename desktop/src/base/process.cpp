#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/line_splitter.hpp"

extern char** environ;

namespace shell {

// Shared by the Child and the waiter thread. The descriptor stays open while either holds it, so
// its number cannot pass to another file while a kill is using it.
struct Child::Process {
  Fd pidfd;
};

// The hand-over between the child's three threads and the consumer: a queue of runs bounded in
// runs and bytes. A reader puts all the lines of one read at once and the consumer takes all that
// is there at once, so a busy child's lines cost neither a lock nor a wake-up each, while memory
// stays bounded.
struct EventStream::Channel {
  static constexpr std::size_t k_most_runs = 256;
  static constexpr std::size_t k_most_bytes = 1024 * 1024;  // a larger run still passes alone

  std::mutex mutex;
  std::condition_variable room;     // for producers
  std::condition_variable arrival;  // for the consumer
  std::vector<EventRun> queue;
  std::size_t bytes = 0;
  bool done = false;
  bool abandoned = false;  // the consumer dropped the stream
  bool consumer_waiting = false;
  std::size_t producers_waiting = 0;

  // What a run holds in memory, as the bound counts it.
  static std::size_t weight(const EventRun& run) {
    return run.lines.bytes.size() + run.lines.ends.size() * sizeof(std::size_t) + run.text.size();
  }
  // Waits for room. False when nobody will take the run.
  bool put(EventRun&& run);
  // After the last put: the consumer sees the end once it has taken the runs before it.
  void finish();
  // Waits for runs and replaces into with all of them; false at the end.
  bool take_all(std::vector<EventRun>& into);
  void abandon();
};

bool EventStream::Channel::put(EventRun&& run) {
  const std::size_t size = weight(run);
  std::unique_lock lock(mutex);
  const auto fits = [&] {
    return abandoned || queue.empty() || (queue.size() < k_most_runs && bytes + size <= k_most_bytes);
  };
  if (!fits()) {
    ++producers_waiting;
    room.wait(lock, fits);
    --producers_waiting;
  }
  if (abandoned) return false;
  bytes += size;
  queue.push_back(std::move(run));
  if (consumer_waiting) arrival.notify_one();
  return true;
}

void EventStream::Channel::finish() {
  std::lock_guard lock(mutex);
  done = true;
  if (consumer_waiting) arrival.notify_one();
}

bool EventStream::Channel::take_all(std::vector<EventRun>& into) {
  into.clear();  // outside the lock: the runs taken last time are freed here
  std::unique_lock lock(mutex);
  if (queue.empty() && !done) {
    consumer_waiting = true;
    arrival.wait(lock, [&] { return !queue.empty() || done; });
    consumer_waiting = false;
  }
  if (queue.empty()) return false;
  into.swap(queue);  // the queue keeps the consumer's emptied capacity
  bytes = 0;
  if (producers_waiting > 0) room.notify_all();
  return true;
}

void EventStream::Channel::abandon() {
  std::vector<EventRun> dropped;
  {
    std::lock_guard lock(mutex);
    abandoned = true;
    dropped.swap(queue);
    bytes = 0;
  }
  room.notify_all();
}

Command& Command::arg(std::string value) {
  m_args.push_back(std::move(value));
  return *this;
}

Command& Command::args(std::vector<std::string> values) {
  for (auto& value : values) m_args.push_back(std::move(value));
  return *this;
}

// The same name may be added twice; child_environment later keeps the last value.
Command& Command::env(std::string name, std::string value) {
  m_env.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The stream table is indexed by descriptor number: 0 for input, 1 for output and 2 for errors.
Command& Command::standard_input(Stream stream) {
  m_streams[STDIN_FILENO] = stream;
  return *this;
}

Command& Command::standard_output(Stream stream) {
  m_streams[STDOUT_FILENO] = stream;
  return *this;
}

Command& Command::standard_error(Stream stream) {
  m_streams[STDERR_FILENO] = stream;
  return *this;
}

const Result<std::string>& executable_path() {
  // A once-only value: resolved at the first call and never written after.
  static const Result<std::string> path = []() -> Result<std::string> {
    std::error_code error;
    // Follows the link to the real file. A failure is kept like a success, so later calls return
    // the same error.
    auto resolved = std::filesystem::canonical("/proc/self/exe", error);
    if (error) return fail(error.message());
    return resolved.string();
  }();
  return path;
}

namespace {

const Result<std::string>& executable_dir() {
  static const Result<std::string> dir = []() -> Result<std::string> {
    const auto& executable = executable_path();
    if (!executable) return executable.error();
    const std::filesystem::path path = *executable;
    const auto parent = path.parent_path();
    // A root path is its own parent, hence the second test.
    if (parent.empty() || parent == path) return fail("the executable's path has no parent directory");
    return parent.string();
  }();
  return dir;
}

// Keeps our descriptors off 0, 1 and 2, so the child's dup2 actions cannot clobber one another
// when this process was started with a standard stream closed.
Result<Fd> above_stdio(int fd) {
  // Takes ownership of fd: it is returned as it is, or replaced by a copy and closed. With
  // standard input closed, pipe2 may return 0, which moves to the first free number from 3 up.
  if (fd > STDERR_FILENO) return Fd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (moved < 0) return errno_error(error);
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error(errno);
  // Both ends get an owner before either result is checked, so a failure on one does not leak the
  // other.
  auto read = above_stdio(fds[0]);
  auto write = above_stdio(fds[1]);
  if (!read) return read.error();
  if (!write) return write.error();
  return Pipe{std::move(*read), std::move(*write)};
}

// Inherited variables whose name is added are left out, then the additions follow. Adding A=1, B=2
// and A=3 yields B=2 and A=3, so no added name appears twice.
std::vector<std::string> child_environment(const Command& command) {
  const auto& added = command.added_env();
  auto is_added = [&added](std::string_view entry) {
    const auto name = entry.substr(0, entry.find('='));
    return std::any_of(added.begin(), added.end(),
                       [name](const auto& variable) { return variable.first == name; });
  };
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (!is_added(*entry)) entries.emplace_back(*entry);
  }
  for (std::size_t i = 0; i < added.size(); ++i) {
    const bool overridden_later =
        std::any_of(added.begin() + static_cast<std::ptrdiff_t>(i) + 1, added.end(),
                    [&](const auto& variable) { return variable.first == added[i].first; });
    if (!overridden_later) entries.push_back(added[i].first + "=" + added[i].second);
  }
  return entries;
}

// The pointers lead into the strings themselves: texts must outlive the result and must not change
// meanwhile. The closing null marks the end, as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// A started child before anyone waits for it: our ends of its pipes, indexed by its descriptor.
struct Launched {
  pid_t pid = -1;
  Fd pidfd;
  // Left empty for a stream that is not piped; spawn uses that to decide whether to start a
  // reader.
  Fd ends[3];
};

// Returns a running, unreaped child, which the caller has to wait for. On failure no child is left
// behind, and the Fd owners close the pipe ends.
Result<Launched> launch(const Command& command) {
  Launched launched;
  Fd child_ends[3];  // closed here once the child has its copies
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Frees the actions on the early returns too, such as a pipe that cannot be made.
  std::unique_ptr<posix_spawn_file_actions_t, void (*)(posix_spawn_file_actions_t*)> actions_owner(
      &actions, [](posix_spawn_file_actions_t* owned) { posix_spawn_file_actions_destroy(owned); });
  for (int target = 0; target < 3; ++target) {
    switch (command.streams()[target]) {
      case Stream::inherit: break;
      case Stream::null:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY,
                                         0);
        break;
      case Stream::pipe: {
        auto pipe = make_pipe();
        if (!pipe) return pipe.error();
        // The child reads its input and writes the other two streams, so the end it gets differs.
        const bool to_child = target == STDIN_FILENO;
        child_ends[target] = std::move(to_child ? pipe->read : pipe->write);
        launched.ends[target] = std::move(to_child ? pipe->write : pipe->read);
        // The copy made by dup2 lacks the close-on-exec flag that the original has, so only the
        // standard number survives in the child. Our copy of the child's end closes when this
        // function returns; kept open, it would hold back end of file from the reader.
        posix_spawn_file_actions_adddup2(&actions, child_ends[target].get(), target);
        break;
      }
    }
  }
  // Descriptors of libraries that were opened without close-on-exec must not reach the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // Ignored signals and the signal mask survive exec; the child starts with the defaults.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags the two signal sets above would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_texts{command.program()};
  argv_texts.insert(argv_texts.end(), command.arguments().begin(), command.arguments().end());
  auto env_texts = child_environment(command);
  // Taken only after both lists are complete, because a growing vector moves its strings and would
  // leave the pointers dangling.
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  // A name with a slash is used as a path; a bare name is searched for in PATH.
  const bool has_slash = command.program().find('/') != std::string::npos;
  const int failed = has_slash ? posix_spawn(&launched.pid, command.program().c_str(), &actions, &attributes,
                                             argv.data(), envp.data())
                               : posix_spawnp(&launched.pid, command.program().c_str(), &actions, &attributes,
                                              argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  // The spawn functions return the error number instead of setting errno.
  if (failed) return errno_error(failed);

  // The child stays unreaped until someone waits for it, so this pid cannot have been reused yet.
  launched.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, launched.pid, 0)));
  if (!launched.pidfd) {
    // Without a pidfd nobody could wait for the child, so it is killed and reaped here. The error
    // is built first, because the calls below may change errno.
    const Error error = errno_error(errno);
    ::kill(launched.pid, SIGKILL);
    int ignored;
    while (::waitpid(launched.pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  return launched;
}

// Sets exactly one field: exit(3) gives code 3, while a child ended by SIGKILL gives signal 9,
// with or without a core dump.
ExitStatus status_from(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

// Blocks until the child behind pidfd has ended and reaps it.
Result<ExitStatus> wait_for(const Fd& pidfd) {
  siginfo_t info{};
  // This reaps the child, so it can succeed only once per child. An interrupted wait is simply
  // repeated.
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED) < 0) {
    if (errno != EINTR) return errno_error(errno);
  }
  return status_from(info);
}

// Writes to a pipe whose reader may be gone, without the process-wide broken-pipe signal.
Result<void> write_to_pipe(int fd, std::string_view bytes) {
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // Blocks the signal for this thread only. A write to a closed pipe then fails with an error, and
  // the signal stays pending instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  auto written = write_all(fd, bytes);
  sigset_t pending;
  // If the caller had already blocked the signal, a pending one is left alone, since it may be the
  // caller's own.
  if (!written && !sigismember(&previous, SIGPIPE) && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    // Taken here, so that unblocking does not deliver it.
    const timespec none{0, 0};
    // The zero timeout makes this return at once when there is nothing to take.
    while (sigtimedwait(&pipe_signal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

void read_lines(Fd fd, ChildEvent::Kind kind, std::shared_ptr<EventStream::Channel> channel) {
  LineSplitter splitter;
  std::vector<char> buffer(64 * 1024);
  const auto deliver = [&](LineRun&& lines) {
    if (lines.ends.empty()) return;
    channel->put(EventRun{kind, std::move(lines), {}, {}});
  };
  const auto deliver_rest = [&] {
    LineRun rest;
    rest.bytes = splitter.finish();
    if (!rest.bytes.empty()) rest.ends.push_back(rest.bytes.size());
    deliver(std::move(rest));
  };
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      deliver_rest();
      channel->put(EventRun{ChildEvent::Kind::error, {}, errno_error(error).message, {}});
      return;
    }
    if (count == 0) {
      deliver_rest();
      return;
    }
    LineRun lines;
    splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)), lines);
    deliver(std::move(lines));
  }
}

}  // namespace

// Only the part after the last slash counts: "bin/tool" becomes "tool" beside this executable. The
// result contains a slash, so launch does not search PATH for it.
Result<Command> sidecar_command(std::string_view name) {
  const auto& dir = executable_dir();
  if (!dir) return dir.error();
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return Command(*dir + "/" + std::string(name));
}

// An exit with 3 reads "code 3, signal none".
std::string describe(const ExitStatus& status) {
  auto part = [](const std::optional<int>& value) {
    return value ? std::to_string(*value) : std::string("none");
  };
  return "code " + part(status.code) + ", signal " + part(status.signal);
}

EventStream& EventStream::operator=(EventStream&& other) noexcept {
  if (this != &other) {
    if (m_channel) m_channel->abandon();
    m_channel = std::move(other.m_channel);
    m_taken = std::move(other.m_taken);
    m_run = std::exchange(other.m_run, 0);
    m_line = std::exchange(other.m_line, 0);
  }
  return *this;
}

EventStream::~EventStream() {
  // The threads share ownership of the channel, so it outlives the stream until they have
  // finished.
  if (m_channel) m_channel->abandon();
}

std::optional<ChildEvent> EventStream::next() {
  if (m_run == m_taken.size()) {
    m_run = 0;
    m_line = 0;
    if (!m_channel || !m_channel->take_all(m_taken)) {
      m_taken.clear();
      return std::nullopt;
    }
  }
  EventRun& run = m_taken[m_run];
  if (run.kind != ChildEvent::Kind::stdout_line && run.kind != ChildEvent::Kind::stderr_line) {
    ++m_run;
    return ChildEvent{run.kind, std::move(run.text), run.status};
  }
  ChildEvent event{run.kind, {}, {}};
  if (run.lines.size() == 1) {
    event.bytes = std::move(run.lines.bytes);  // a quiet child's usual run: no copy
  } else {
    event.bytes = std::string(run.lines.line(m_line));
  }
  if (++m_line == run.lines.size()) {
    ++m_run;
    m_line = 0;
  }
  return event;
}

bool EventStream::next_runs(std::vector<EventRun>& runs) {
  if (m_run == m_taken.size()) {
    m_taken.clear();
    m_run = 0;
    m_line = 0;
    return m_channel && m_channel->take_all(runs);
  }
  if (m_line > 0) {  // next() handed out the first lines of this run
    LineRun& lines = m_taken[m_run].lines;
    const std::size_t handed = lines.ends[m_line - 1];
    lines.bytes.erase(0, handed);
    lines.ends.erase(lines.ends.begin(), lines.ends.begin() + static_cast<std::ptrdiff_t>(m_line));
    for (auto& end : lines.ends) end -= handed;
  }
  runs.clear();
  std::move(m_taken.begin() + static_cast<std::ptrdiff_t>(m_run), m_taken.end(), std::back_inserter(runs));
  m_taken.clear();
  m_run = 0;
  m_line = 0;
  return true;
}

Child::Child(pid_t pid, Fd stdin_fd, std::shared_ptr<Process> process)
    : m_pid(pid), m_stdin(std::move(stdin_fd)), m_process(std::move(process)) {}

// Destroying a Child neither kills nor waits for the process; the waiter thread still reaps it.
Child::~Child() = default;

void Child::close_stdin() { m_stdin.reset(); }

Result<void> Child::kill() && {
  // Moving into a local releases the standard input and the share of the pidfd on each return
  // path, and leaves the caller's object spent.
  Child self = std::move(*this);
  if (!self.m_process) return fail("no child process");
  // The pidfd names this very process: once it has been reaped the call fails with ESRCH
  // instead of reaching whatever now has the same pid.
  if (::syscall(SYS_pidfd_send_signal, self.m_process->pidfd.get(), SIGKILL, nullptr, 0) == 0) return {};
  // The child has already ended and been reaped, which counts as success.
  if (errno == ESRCH) return {};
  return errno_error(errno);
}

Result<Spawned> spawn(const Command& command) {
  auto launched = launch(command);
  if (!launched) return launched.error();

  auto process = std::make_shared<Child::Process>(Child::Process{std::move(launched->pidfd)});
  auto channel = std::make_shared<EventStream::Channel>();
  std::vector<std::thread> readers;
  if (launched->ends[STDOUT_FILENO]) {
    readers.emplace_back(read_lines, std::move(launched->ends[STDOUT_FILENO]), ChildEvent::Kind::stdout_line, channel);
  }
  if (launched->ends[STDERR_FILENO]) {
    readers.emplace_back(read_lines, std::move(launched->ends[STDERR_FILENO]), ChildEvent::Kind::stderr_line, channel);
  }
  std::thread([process, channel, readers = std::move(readers)]() mutable {
    auto waited = wait_for(process->pidfd);
    for (auto& reader : readers) reader.join();
    if (!waited) {
      channel->put(EventRun{ChildEvent::Kind::error, {}, waited.error().message, {}});
    } else {
      channel->put(EventRun{ChildEvent::Kind::terminated, {}, {}, *waited});
    }
    channel->finish();
  }).detach();

  return Spawned{Child(launched->pid, std::move(launched->ends[STDIN_FILENO]), std::move(process)),
                 EventStream(std::move(channel))};
}

Started::~Started() {
  if (!m_pidfd) return;
  // The pipe ends close before the wait: a child blocked on reading input or on writing to a full
  // pipe would otherwise hold up this destructor.
  input.reset();
  output.reset();
  error.reset();
  (void)wait();
}

Result<ExitStatus> Started::wait() {
  if (!m_pidfd) return fail("no child process");
  auto status = wait_for(m_pidfd);
  // Cleared after a failed wait too, so a second call reports that there is no child and the
  // destructor does not wait again.
  m_pidfd.reset();
  return status;
}

// No thread reads these pipes. A caller that waits before draining a piped output can block for
// ever once the child fills it.
Result<Started> start(const Command& command) {
  auto launched = launch(command);
  if (!launched) return launched.error();
  Started started(launched->pid, std::move(launched->pidfd));
  started.input = std::move(launched->ends[STDIN_FILENO]);
  started.output = std::move(launched->ends[STDOUT_FILENO]);
  started.error = std::move(launched->ends[STDERR_FILENO]);
  return started;
}

Result<Output> run_captured(const Command& command, std::size_t max_stream_bytes) {
  auto spawned = spawn(command);
  if (!spawned) return spawned.error();
  spawned->child.close_stdin();  // it reads an empty standard input
  Output output;
  std::optional<Error> failure;
  // Ends when the channel has finished, which is after the final event has been taken.
  while (auto event = spawned->events.next()) {
    std::string* captured = nullptr;
    const char* stream = nullptr;
    switch (event->kind) {
      case ChildEvent::Kind::stdout_line: captured = &output.stdout_bytes; stream = "standard output"; break;
      case ChildEvent::Kind::stderr_line: captured = &output.stderr_bytes; stream = "standard error"; break;
      case ChildEvent::Kind::error:
        // Keeps the first error and goes on draining, so the child is still followed to its end
        // before the failure is returned.
        if (!failure) failure = fail(event->bytes);
        break;
      case ChildEvent::Kind::terminated: output.status = event->status; break;
    }
    if (!captured) continue;
    // The captured size does not exceed the cap, so the subtraction cannot wrap, as a sum could.
    // With a cap of 10 and 7 bytes held, 3 more fit and 4 do not.
    if (event->bytes.size() > max_stream_bytes - captured->size()) {
      // Dropping the stream leaves the rest to be read and discarded; the child is ended first.
      (void)std::move(spawned->child).kill();
      return fail(std::string("the program's ") + stream + " passed " + std::to_string(max_stream_bytes) +
                  " bytes; the program was killed");
    }
    captured->append(event->bytes);
  }
  if (failure) return *failure;
  return output;
}

namespace {

// Writes input to the child's standard input, if it has a pipe there, and closes it.
Result<void> hand_over_input(Started& started, std::string_view input) {
  if (!started.input) return {};
  Result<void> written = write_to_pipe(started.input.get(), input);
  started.input.reset();
  return written;
}

}  // namespace

Result<ExitStatus> run(const Command& command, std::string_view input) {
  if (command.streams()[STDOUT_FILENO] == Stream::pipe || command.streams()[STDERR_FILENO] == Stream::pipe) {
    return fail("run takes no piped output");
  }
  auto started = start(command);
  if (!started) return started.error();
  const Result<void> written = hand_over_input(*started, input);
  auto status = started->wait();
  if (!written) return written.error();
  return status;
}

Result<Finished> run_keeping_error(const Command& command, std::string_view input, std::size_t max_error_bytes) {
  if (command.streams()[STDOUT_FILENO] == Stream::pipe) return fail("run_keeping_error takes no piped output");
  Command keeping = command;
  keeping.standard_error(Stream::pipe);
  auto started = start(keeping);
  if (!started) return started.error();
  const Result<void> written = hand_over_input(*started, input);
  Finished finished;
  std::optional<Error> failure;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(started->error.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failure = errno_error(errno);
    if (got <= 0) break;
    finished.error_tail.append(buffer, static_cast<std::size_t>(got));
    // Trimmed in halves, so that a talkative child costs no copy per read.
    if (finished.error_tail.size() > 2 * max_error_bytes) {
      finished.error_tail.erase(0, finished.error_tail.size() - max_error_bytes);
    }
  }
  if (finished.error_tail.size() > max_error_bytes) {
    finished.error_tail.erase(0, finished.error_tail.size() - max_error_bytes);
  }
  started->error.reset();
  auto status = started->wait();
  if (!status) return status.error();
  if (!written) return written.error();
  if (failure) return *failure;
  finished.status = *status;
  return finished;
}

Result<ExitStatus> run_inherited(const Command& command) {
  // Works on a copy, so the caller's command keeps its own stream settings.
  Command inherited = command;
  inherited.standard_input(Stream::inherit).standard_output(Stream::inherit).standard_error(Stream::inherit);
  return run(inherited);
}

}  // namespace shell
