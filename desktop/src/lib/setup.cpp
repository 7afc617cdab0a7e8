/*
 * Drives start-up in a fixed order and answers menu, window-close and run events.
 * run_setup_sequence settles the ports, starts the update check, registers the link scheme and
 * launches the service before the dashboard, which is given the service's port. The other
 * functions react to events: closing hides the window, "open" shows it again, and the exit event
 * stops the dashboard.
 */
#include "lib/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/capability.hpp"
#include "lib/config.hpp"
#include "lib/dashboard.hpp"
#include "lib/deep_link.hpp"
#include "lib/ports.hpp"
#include "lib/silent_update.hpp"
#include "shell/window.hpp"

namespace veltrin {

shell::Result<void> run_setup_sequence(shell::App& app) {
  auto handle = app.handle();
  const auto version = resolve_sidecar_version(record_of(app).version);
  const auto dashboard_port = port_from_env("VELTRIN_DASHBOARD_PORT", k_default_dashboard_port);
  const auto service_port = port_from_env("VELTRIN_PORT", k_default_service_port);

  if (dashboard_port != k_default_dashboard_port) add_dashboard_capability(app, dashboard_port);

  spawn_silent_update_check(handle);

  // A failed registration is only reported and start-up goes on, whereas a failed launch below
  // goes to fatal_startup_error.
  if (auto registered = register_deep_link_schemes(app); !registered) {
    shell::write_stderr("[deep-link] failed to register veltrin:// scheme: " +
                        registered.error().message + "\n");
  }
  attach_open_url_handler(app);

  if (auto launched = launch_service(app, service_port, version); !launched) {
    shell::fatal_startup_error(launched.error().message);
  }
  // Has to come before the launch below, which uses the same port.
  stop_stale_dashboard(dashboard_port);
  if (auto launched = launch_dashboard_daemon(app, dashboard_port, service_port); !launched) {
    shell::fatal_startup_error(launched.error().message);
  }
  wait_for_port(dashboard_port, std::chrono::seconds(20));

  const std::string dashboard_url = "http://127.0.0.1:" + std::to_string(dashboard_port);
  (void)dashboard_url;  // the main window and the tray icon come next
  return {};
}

void handle_menu_event(shell::App& app, const std::string& id) {
  if (id == "open") {
    if (auto window = app.find_window("main")) {
      (void)window->show();
      (void)window->set_focus();
    }
  } else if (id == "quit") {
    if (!app.request_exit(0)) {
      app.run_exit_cleanup();
      // _Exit runs no atexit handlers or static destructors and need not flush stdio, so the flush
      // is done by hand.
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }
}

bool handle_close_request(shell::Window& window) {
  (void)window.hide();
  return true;
}

void handle_run_event(shell::App& app, const shell::RunEvent& event) {
  // Acts on exit, not exit_requested: App::run sends exit once its loop has ended, ahead of the
  // cleanups.
  if (event.kind == shell::RunEventKind::exit) stop_owned_dashboard(app);
}

}  // namespace veltrin
