// The sidecar's two children: the service start and the dashboard daemon; their output
// forwarding; the stale-daemon stop before the launch and the owned-daemon stop at exit.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

namespace veltrin {

// The dashboard daemon that this process started. Registered empty as managed state.
struct DashboardState {
  std::mutex mutex;  // held only while the handle is stored or taken out
  std::optional<shell::Child> child;
};

// The application's version for the sidecar, or nullopt for a plain three-number version.
std::optional<std::string> resolve_sidecar_version(const std::string& app_version);

// Spawns "veltrin-mcp start" and forwards its output on the pool. The error carries the fatal
// start-up message ("failed to spawn veltrin-mcp start: ..."). Main thread.
shell::Result<void> launch_service(shell::App& app, std::uint16_t service_port,
                                   const std::optional<std::string>& version);

// Spawns the daemon, stores its handle in DashboardState and forwards its output. The error
// carries the fatal start-up message. Main thread.
shell::Result<void> launch_dashboard_daemon(shell::App& app, std::uint16_t dashboard_port,
                                            std::uint16_t service_port);

// The output tasks: stderr lines become "[service] " lines on our stderr, then one "[service]
// start finished: " line; the daemon's lines become "[dashboard] " lines on the matching stream
// of ours. Each returns at the end of its stream or when a write fails. Blocking; pool threads.
void forward_service_output(shell::EventStream events, shell::Child child);
void forward_dashboard_output(shell::EventStream events);

// Whether a listener with this parent and command line (as ps prints it) is an orphaned daemon
// of ours for this port. Pure.
bool is_stale_dashboard(std::uint32_t parent, std::string_view command_line, std::uint16_t port);

// The listener's pid from "lsof -t" output: its first line, trimmed, as a decimal number. Pure.
std::optional<std::uint32_t> listener_pid_from_lsof(std::string_view output);

// "ps -o ppid= -o command=" output: the parent pid, then the command line, trimmed; nullopt
// when the first word is not a number or no command follows. Pure.
struct PsLine {
  std::uint32_t parent = 0;
  std::string command_line;
};
std::optional<PsLine> process_from_ps(std::string_view output);

// Stops an orphaned daemon of ours that holds the port; leaves any other listener alone. The
// signals go through a pidfd taken when the listener is examined, so a process that has since
// ended is never signalled and its pid, if reused, is not hit.
// Blocks up to about 7 s plus the run time of lsof and ps. Any thread.
void stop_stale_dashboard(std::uint16_t dashboard_port);

// Kills the daemon recorded in DashboardState, if any, and writes its "[dashboard] " line.
// Main thread.
void stop_owned_dashboard(shell::App& app);

}  // namespace veltrin
