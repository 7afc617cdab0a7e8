// Whether the page on the dashboard port may have the dashboard's grants.
#pragma once

#include <cstdint>
#include <string>

#include "shell/app.hpp"

namespace veltrin {

// Right before the window labelled window_label opens on the dashboard port: unless the
// engine's stored workers and caches of earlier runs are gone and every listener that could
// answer on 127.0.0.1 at the port belongs to this user, the window's page is granted nothing
// and one "[desktop] " line on stderr says why. The window opens either way. Needs
// shell::start_forgetting_served_data(app) to have been called. Blocks until the clearing has
// ended, up to 10 s. Main thread.
void withhold_grants_unless_dashboard_is_ours(shell::App& app, std::uint16_t dashboard_port,
                                              const std::string& window_label);

}  // namespace veltrin
