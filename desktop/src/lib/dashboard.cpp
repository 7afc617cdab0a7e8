/*
 * Answers each call without touching a process: the version lookup yields nothing, both launches
 * report success and both stops return at once.
 */
#include "lib/dashboard.hpp"

// Placeholder until the supervision unit lands.
namespace veltrin {
std::optional<std::string> resolve_sidecar_version(const std::string&) { return std::nullopt; }
shell::Result<void> launch_service(shell::App&, std::uint16_t, const std::optional<std::string>&) { return {}; }
shell::Result<void> launch_dashboard_daemon(shell::App&, std::uint16_t, std::uint16_t) { return {}; }
void stop_stale_dashboard(std::uint16_t) {}
void stop_owned_dashboard(shell::App&) {}
}  // namespace veltrin
