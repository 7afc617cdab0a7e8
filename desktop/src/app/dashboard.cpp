#include "app/dashboard.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <deque>
#include <fstream>
#include <vector>

#include "app/ports.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace veltrin {
namespace {

constexpr std::string_view k_sidecar = "veltrin-mcp";
constexpr unsigned k_term_grace_seconds = 5;
constexpr unsigned k_kill_grace_seconds = 2;

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The words are views into `text`, which must outlive them. Runs of white space produce no empty
// words.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !is_space(text[at])) ++at;
    if (at > start) words.push_back(text.substr(start, at - start));
  }
  return words;
}

// The range is checked after each digit, so the 64-bit value cannot wrap however long the text is.
// "+12" gives 12; "", "+", "-1" and "4294967296" give nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// "[prefix]" + the line as UTF-8 + the format's own line feed, in one piece.
std::string forwarded(std::string_view prefix, std::string_view line) {
  std::string text(prefix);
  text += shell::utf8_lossy(line);
  text += '\n';
  return text;
}

std::string first_line(const std::string& bytes) {
  std::string text = shell::utf8_lossy(bytes);
  const auto end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// Daemon lines on their way to one of our streams, each in one piece, read in place from the
// runs they came in: only a line that is not UTF-8 is decoded into a copy.
class DaemonLines {
 public:
  void add(const shell::LineRun& lines) {
    // Lines end after ASCII bytes and pieces of long lines are cut between characters, so a run
    // that is UTF-8 as a whole holds nothing but UTF-8 lines.
    const bool utf8 = shell::is_utf8(lines.bytes);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The line feed that ends one line and the next one's prefix go out as one piece.
      m_pieces.push_back(m_pieces.empty() ? k_prefix : k_between);
      const std::string_view line = lines.line(i);
      if (utf8 || shell::is_utf8(line)) {
        m_pieces.push_back(line);
      } else {
        m_pieces.push_back(m_decoded.emplace_back(shell::utf8_lossy(line)));
      }
    }
  }

  // Writes what was added, in one piece, and forgets it. False when the write failed.
  bool write(bool (*writer)(std::span<const std::string_view>)) {
    if (m_pieces.empty()) return true;
    m_pieces.push_back(k_between.substr(0, 1));
    const bool written = writer(m_pieces);
    m_pieces.clear();
    m_decoded.clear();
    return written;
  }

 private:
  static constexpr std::string_view k_prefix = "[dashboard] ";
  static constexpr std::string_view k_between = "\n[dashboard] ";

  std::vector<std::string_view> m_pieces;
  std::deque<std::string> m_decoded;  // stable while m_pieces points into it
};

// The listener as one process: the pidfd keeps naming it after its pid has been reused, so a
// signal never reaches a later holder of the pid. It cannot tell which process lsof saw: one that
// got the pid between lsof and pidfd_open is the one named, and the start time, read after
// pidfd_open, is that newcomer's too. What guards against it is that the process named is stopped
// only if ps, asked while the pidfd still names it, shows a stale daemon on our port.
class Listener {
 public:
  explicit Listener(std::uint32_t pid)
      : m_pid(pid), m_pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0))) {
    // Read after the pidfd is open, so later looks have a first value to match. Without a pidfd it
    // stays empty and unchanged() is false.
    if (m_pidfd) m_start = start_time();
  }

  // True while the process the pidfd names is alive and /proc/<pid> still shows it (the same
  // start time as when the pidfd was taken), so what was read through the pid was about it.
  bool unchanged() const { return m_pidfd && m_start && alive() && start_time() == m_start; }

  // Through the pidfd only: a process that has gone is never signalled, whoever has its pid now.
  // A refusal (a process of another user) is not reported.
  void send(int signal) const { (void)::syscall(SYS_pidfd_send_signal, m_pidfd.get(), signal, nullptr, 0); }

 private:
  // A pidfd becomes readable once its process has ended.
  bool alive() const {
    pollfd watched{m_pidfd.get(), POLLIN, 0};
    // The zero timeout makes this a query, not a wait: 0 means still running. An error, -1, counts
    // as not alive, so nothing is signalled on doubt.
    return ::poll(&watched, 1, 0) == 0;
  }

  // Field 22 of /proc/<pid>/stat, counted after the command name, which may hold anything.
  std::optional<std::string> start_time() const {
    std::ifstream file("/proc/" + std::to_string(m_pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Searching from the end skips any ")" inside the name. The first word after it is field 3,
    // the state, so field 22 is index 22 - 3 = 19 and at least 20 words are needed.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    const auto fields = words_of(std::string_view(stat).substr(name_end + 1));
    if (fields.size() < 20) return std::nullopt;
    return std::string(fields[19]);
  }

  std::uint32_t m_pid;
  shell::Fd m_pidfd;
  std::optional<std::string> m_start;
};

}  // namespace

// Returns nullopt for a plain three-number version and the whole text for anything else. "1.4.2"
// gives nullopt; "1.4.2-rc.1" splits into four parts and is returned unchanged, as is "1..2"
// because of its empty part. Given nullopt, launch_service adds no VELTRIN_MCP_VERSION.
std::optional<std::string> resolve_sidecar_version(const std::string& app_version) {
  std::vector<std::string_view> parts;
  std::string_view rest = app_version;
  for (;;) {
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  auto digits_only = [](std::string_view part) {
    if (part.empty()) return false;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (parts.size() == 3 && digits_only(parts[0]) && digits_only(parts[1]) && digits_only(parts[2])) {
    return std::nullopt;
  }
  return app_version;
}

// Success means only that the process was spawned. How it ended is known later, in the pool task,
// which writes it to stderr.
shell::Result<void> launch_service(shell::App& app, std::uint16_t service_port,
                                   const std::optional<std::string>& version) {
  auto command = shell::sidecar_command(k_sidecar);
  if (!command) return command.error().context("failed to create veltrin-mcp sidecar command");
  command->arg("start").env("VELTRIN_PORT", std::to_string(service_port));
  if (version) command->env("VELTRIN_MCP_VERSION", *version);
  auto spawned = shell::spawn(*command);
  if (!spawned) return spawned.error().context("failed to spawn veltrin-mcp start");
  // std::function needs a copyable callable; the task owns the stream and the handle.
  auto task = std::make_shared<shell::Spawned>(std::move(*spawned));
  app.pool().run([task] { forward_service_output(std::move(task->events), std::move(task->child)); });
  return {};
}

shell::Result<void> launch_dashboard_daemon(shell::App& app, std::uint16_t dashboard_port,
                                            std::uint16_t service_port) {
  auto command = shell::sidecar_command(k_sidecar);
  if (!command) return command.error().context("failed to create veltrin-mcp sidecar command");
  command->args({"dashboard", "serve", "--port", std::to_string(dashboard_port)})
      .env("VELTRIN_PORT", std::to_string(service_port));
  auto spawned = shell::spawn(*command);
  if (!spawned) return spawned.error().context("failed to spawn veltrin-mcp dashboard daemon");

  std::optional<shell::Child> replaced;
  // The handle is stored before forwarding begins, so stop_owned_dashboard can find it. Without a
  // DashboardState it stays in `spawned` and is released on return, leaving nothing for that
  // function to stop.
  if (auto state = app.state<DashboardState>()) {
    std::lock_guard lock(state->mutex);
    replaced = std::exchange(state->child, std::move(spawned->child));
  }
  replaced.reset();  // released outside the lock; this does not stop its process

  auto events = std::make_shared<shell::EventStream>(std::move(spawned->events));
  app.pool().run([events] { forward_dashboard_output(std::move(*events)); });
  return {};
}

// Ends on the terminated event, at the end of the stream or when stderr can no longer be written.
// Standard output and error events are read and dropped.
void forward_service_output(shell::EventStream events, shell::Child child) {
  while (auto event = events.next()) {
    switch (event->kind) {
      case shell::ChildEvent::Kind::stderr_line:
        if (!shell::write_stderr(forwarded("[service] ", event->bytes))) return;
        break;
      case shell::ChildEvent::Kind::stdout_line:
      case shell::ChildEvent::Kind::error:
        break;
      case shell::ChildEvent::Kind::terminated:
        shell::write_stderr("[service] start finished: " + shell::describe(event->status) + "\n");
        return;
    }
  }
  (void)child;  // released on return: closes its stdin, leaves it running
}

void forward_dashboard_output(shell::EventStream events) {
  // All the lines at hand go out in one gathered write per stream.
  DaemonLines out;
  DaemonLines err;
  std::vector<shell::EventRun> runs;
  while (events.next_runs(runs)) {
    for (const auto& run : runs) {
      if (run.kind == shell::ChildEvent::Kind::stdout_line) out.add(run.lines);
      if (run.kind == shell::ChildEvent::Kind::stderr_line) err.add(run.lines);
    }
    if (!out.write(shell::write_stdout) || !err.write(shell::write_stderr)) return;
  }
}

// Decides from the ps data alone whether a process may be stopped, and answers false on any
// mismatch. A parent of 1 is the mark of a process whose launcher has ended; a daemon with another
// parent is still someone's child and is left alone.
bool is_stale_dashboard(std::uint32_t parent, std::string_view command_line, std::uint16_t port) {
  if (parent != 1) return false;
  const auto words = words_of(command_line);
  std::size_t serve = 0;
  // The search starts at 1 because word 0 belongs to the program path. A match therefore sets
  // `serve` to at least 2, and 0 can mean not found.
  for (std::size_t i = 1; i + 1 < words.size(); ++i) {
    if (words[i] == "dashboard" && words[i + 1] == "serve") {
      serve = i + 1;
      break;
    }
  }
  if (serve == 0) return false;

  // ps prints paths unquoted, so a path with spaces arrives as several words and is joined again.
  // "/opt/My App/veltrin-mcp dashboard serve" has `serve` at 3; words 0 and 1 give "/opt/My
  // App/veltrin-mcp", whose base name is "veltrin-mcp".
  std::string path;
  for (std::size_t i = 0; i + 1 < serve; ++i) {
    if (i) path += ' ';
    path += words[i];
  }
  const auto slash = path.find_last_of("/\\");
  const std::string_view base = slash == std::string::npos ? std::string_view(path)
                                                           : std::string_view(path).substr(slash + 1);
  // The hyphen in the prefix matters: "veltrin-mcp-x" passes, "veltrin-mcpx" does not.
  if (base != "veltrin-mcp" && base != "veltrin-mcp.exe" && !base.starts_with("veltrin-mcp-")) return false;

  const std::string wanted = std::to_string(port);
  // The port is compared as text in both spellings. A command line that names no port is not
  // stale, even if its process holds this one.
  for (std::size_t i = serve + 1; i < words.size(); ++i) {
    if (words[i] == "--port" && i + 1 < words.size() && words[i + 1] == wanted) return true;
    if (words[i] == "--port=" + wanted) return true;
  }
  return false;
}

// lsof prints one pid per line, and only the first is considered: "812\n900\n" gives 812.
std::optional<std::uint32_t> listener_pid_from_lsof(std::string_view output) {
  return parse_u32(shell::trim(first_line(std::string(output)), shell::k_ascii_space));
}

// Trimming comes first because ps pads the number: "    1 /opt/veltrin-mcp dashboard" gives parent
// 1 and the rest as the command line. A number with nothing after it gives nullopt.
std::optional<PsLine> process_from_ps(std::string_view output) {
  const std::string text = shell::utf8_lossy(output);
  const std::string_view trimmed = shell::trim(text, shell::k_ascii_space);
  std::size_t split = 0;
  while (split < trimmed.size() && !is_space(trimmed[split])) ++split;
  if (split == trimmed.size()) return std::nullopt;
  const auto parent = parse_u32(trimmed.substr(0, split));
  if (!parent) return std::nullopt;
  return PsLine{*parent, std::string(shell::trim(trimmed.substr(split), shell::k_ascii_space))};
}

// Each step that fails or leaves doubt returns without sending a signal, so the port may still be
// taken afterwards and the caller gets no result to tell.
void stop_stale_dashboard(std::uint16_t dashboard_port) {
  const std::string port_text = std::to_string(dashboard_port);
  shell::Command lsof("lsof");
  // Numeric output avoids name lookups, the LISTEN filter leaves out clients connected to the
  // port, and -t reduces the output to bare pids.
  lsof.args({"-nP", "-iTCP:" + port_text, "-sTCP:LISTEN", "-t"});
  auto listed = shell::run_captured(lsof);
  if (!listed || listed->status.code != 0) return;
  const auto pid = listener_pid_from_lsof(listed->stdout_bytes);
  // The application must not stop itself if it is the one listening.
  if (!pid || *pid == static_cast<std::uint32_t>(::getpid())) return;
  const Listener listener(*pid);
  if (!listener.unchanged()) return;  // gone already

  shell::Command ps("ps");
  // The empty titles after "=" suppress the header line, which process_from_ps would reject as a
  // parent pid.
  ps.args({"-p", std::to_string(*pid), "-o", "ppid=", "-o", "command="});
  auto described = shell::run_captured(ps);
  if (!described || described->status.code != 0) return;
  const auto line = process_from_ps(described->stdout_bytes);
  if (!line) return;
  const std::uint32_t parent = line->parent;
  const std::string& command_line = line->command_line;
  // What ps described must be the process the pidfd names, not a newcomer with its pid.
  if (!listener.unchanged()) return;

  const std::string pid_text = std::to_string(*pid);
  if (!is_stale_dashboard(parent, command_line, dashboard_port)) {
    shell::write_stderr("[dashboard] port " + port_text + " is held by pid " + pid_text + " (parent " +
                        std::to_string(parent) + ": " + command_line + "); leaving it\n");
    return;
  }
  shell::write_stderr("[dashboard] stopping stale dashboard daemon (pid " + pid_text + ") on port " +
                      port_text + "\n");
  listener.send(SIGTERM);
  // The port coming free, not the process ending, decides whether to go on. SIGKILL follows only
  // if the port is still held after the 5-second grace, and the last wait allows 2 more.
  if (wait_for_port_free(dashboard_port, k_term_grace_seconds)) return;
  listener.send(SIGKILL);
  if (wait_for_port_free(dashboard_port, k_kill_grace_seconds)) return;
  shell::write_stderr("[dashboard] stale dashboard daemon (pid " + pid_text + ") still holds port " +
                      port_text + "\n");
}

void stop_owned_dashboard(shell::App& app) {
  auto state = app.state<DashboardState>();
  if (!state) return;
  std::optional<shell::Child> child;
  {
    std::lock_guard lock(state->mutex);
    // Taking the handle out under the lock makes a second call find nothing and return. The kill
    // then runs without holding the mutex.
    child = std::exchange(state->child, std::nullopt);
  }
  if (!child) return;
  // Read before kill(), which consumes the handle, because both messages need the pid.
  const std::uint32_t pid = child->pid();
  auto killed = std::move(*child).kill();
  if (killed) {
    shell::write_stderr("[dashboard] stopped dashboard daemon (pid " + std::to_string(pid) + ") on exit\n");
  } else {
    shell::write_stderr("[dashboard] failed to stop dashboard daemon (pid " + std::to_string(pid) +
                        "): " + killed.error().message + "\n");
  }
}

}  // namespace veltrin
