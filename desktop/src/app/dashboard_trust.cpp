#include "app/dashboard_trust.hpp"

#include <unistd.h>

#include <chrono>

#include "app/port_owner.hpp"
#include "base/permissions.hpp"
#include "shell/web_storage.hpp"

namespace veltrin {

void withhold_grants_unless_dashboard_is_ours(shell::App& app, std::uint16_t dashboard_port,
                                              const std::string& window_label) {
  std::string why;
  if (auto forgotten = shell::wait_served_data_forgotten(app, std::chrono::seconds(10)); !forgotten) {
    why = forgotten.error().message;
  } else {
    // Any user may listen on a loopback port first; only our own user's listener is our daemon
    // (or another instance's), whatever program it runs.
    const auto uids = loopback_listener_uids(dashboard_port);
    if (uids.empty()) why = "nothing listens on it";
    for (const auto uid : uids) {
      if (uid == ::geteuid()) continue;
      why = "it is held by uid " + std::to_string(uid) + ", not by this user";
      break;
    }
  }
  if (why.empty()) return;
  if (auto layer = app.state<shell::PermissionLayer>()) layer->withhold_from_window(window_label);
  shell::write_stderr("[desktop] the window on port " + std::to_string(dashboard_port) +
                      " has no native commands: " + why + "\n");
}

}  // namespace veltrin
