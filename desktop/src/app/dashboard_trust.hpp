// Whether the page on the dashboard port may have the dashboard's grants.
#pragma once

#include <cstdint>
#include <string>

#include "shell/app.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace veltrin {

enum class DashboardGrants { kept, withheld };

// Right before the window labelled window_label opens on the dashboard port: unless the
// engine's stored workers and caches of earlier runs are gone and every listener that could
// answer on 127.0.0.1 at the port belongs to this user, the window's page is granted nothing
// and one "[desktop] " line on stderr says why. The window opens either way. Needs
// shell::start_forgetting_served_data(app) to have been called. Blocks until the clearing has
// ended, up to 10 s. Returns what became of the grants. Main thread.
DashboardGrants withhold_grants_unless_dashboard_is_ours(shell::App& app, std::uint16_t dashboard_port,
                                                         const std::string& window_label);

// From now on, at every main-frame commit in view (the window labelled window_label) of a page
// on the dashboard's origin, http://127.0.0.1:dashboard_port, the listeners on the port are read
// again; unless all are ours, the window's grants are withheld for the rest of the run and the
// same "[desktop] " line is written, once. The check runs before any call of the committed page
// is admitted. grants: what the check at start found; withheld stays withheld. Main thread; the
// watch ends with the view.
void withhold_grants_when_dashboard_changes_hands(shell::App& app, WebKitWebView* view,
                                                  std::uint16_t dashboard_port,
                                                  const std::string& window_label, DashboardGrants grants);

}  // namespace veltrin
