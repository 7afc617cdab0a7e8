// The setup sequence that the event loop runs once, and the handlers of the running application.
#pragma once

#include "shell/app.hpp"
#include "base/result.hpp"

#include <string>

#include "shell/webview_window.hpp"

namespace shell {
class Window;
}

namespace veltrin {

// Brings the application up: ports, capability, update task, deep links, the two children, the
// wait for the dashboard, the main window and the tray icon. Main thread.
shell::Result<void> run_setup_sequence(shell::App& app);

// The main window "main" on the dashboard URL: title, inner and minimum size, icon. Pure.
shell::WindowOptions main_window_options(const std::string& dashboard_url, shell::RgbaImage icon);

// Tray menu: "open" shows and focuses window "main"; "quit" requests exit 0. Main thread.
void handle_menu_event(shell::App& app, const std::string& id);

// A close request of any window hides it when a tray icon can bring it back, and minimises it
// where no tray is shown (saying so once per process); returns true to cancel the close.
// Main thread.
bool handle_close_request(shell::Window& window);

// On the exit event, stops the daemon this process started. Main thread.
void handle_run_event(shell::App& app, const shell::RunEvent& event);

}  // namespace veltrin
