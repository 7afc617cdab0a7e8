#include "app/setup.hpp"

#include <webkit2/webkit2.h>

#include <string>
#include <utility>

#include "app/capability.hpp"
#include "app/config.hpp"
#include "app/dashboard.hpp"
#include "app/dashboard_trust.hpp"
#include "app/deep_link.hpp"
#include "app/port_owner.hpp"
#include "app/ports.hpp"
#include "app/silent_update.hpp"
#include "app/startup_trace.hpp"
#include "shell/tray.hpp"
#include "shell/web_storage.hpp"
#include "shell/webview_window.hpp"
#include "shell/window.hpp"

namespace veltrin {
namespace {

constexpr const char* k_main_label = "main";

// Traces one load only: after the first finished event the handler disconnects itself, so later
// navigations write no lines. The disconnect matches on function and data, so the null data here
// must stay the same as in the g_signal_connect call of the setup sequence.
void on_traced_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) trace_startup("main page committed");
  if (event != WEBKIT_LOAD_FINISHED) return;
  trace_startup("main page loaded");
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_traced_load), nullptr);
}

}  // namespace

shell::WindowOptions main_window_options(const std::string& dashboard_url, shell::RgbaImage icon) {
  shell::WindowOptions options;
  options.label = k_main_label;
  options.url = dashboard_url;
  options.title = "Veltrin MCP";
  options.width = 1180;
  options.height = 820;
  options.min_width = 900;
  options.min_height = 640;
  options.icon = std::move(icon);
  return options;
}

shell::Result<void> run_setup_sequence(shell::App& app) {
  trace_startup("setup started");
  auto handle = app.handle();
  const auto version = resolve_sidecar_version(record_of(app).version);
  const auto dashboard_port = port_from_env("VELTRIN_DASHBOARD_PORT", k_default_dashboard_port);
  const auto service_port = port_from_env("VELTRIN_PORT", k_default_service_port);

  trace_startup("ports settled");
  const std::string dashboard_url = "http://127.0.0.1:" + std::to_string(dashboard_port);
  // Every webview's pages on granted loopback origins are checked for their server's owner.
  const auto trust = LoopbackPageTrust::watch(app);
  // WebKit's helper processes start while the steps below block; the window still comes last.
  shell::prepare_webview(app, k_main_label, dashboard_url);
  shell::start_forgetting_served_data(app);
  trace_startup("main webview prepared");
  if (dashboard_port != k_default_dashboard_port) {
    if (auto added = add_dashboard_capability(app, dashboard_port); !added) return added;
  }
  trace_startup("capability step done");

  spawn_silent_update_check(handle);
  trace_startup("update task started");

  if (auto registered = register_deep_link_schemes(app); !registered) {
    shell::write_stderr("[deep-link] failed to register veltrin:// scheme: " +
                        registered.error().message + "\n");
  }
  trace_startup("scheme registration done");
  attach_open_url_handler(app);
  trace_startup("open-url handler attached");

  // A failed launch is reported with its own line, not as a failed setup.
  if (auto launched = launch_service(app, service_port, version); !launched) {
    return shell::fail_final(launched.error().message);
  }
  trace_startup("service launched");
  // lsof looks at every process (tens of milliseconds, over a hundred on a busy machine) and finds
  // nothing where the kernel lists no listener on the port.
  if (port_has_listener(dashboard_port).value_or(true)) stop_stale_dashboard(dashboard_port);
  trace_startup("stale daemon checked");
  if (auto launched = launch_dashboard_daemon(app, dashboard_port, service_port); !launched) {
    return shell::fail_final(launched.error().message);
  }
  trace_startup("dashboard daemon launched");
  wait_for_port(dashboard_port, std::chrono::seconds(20));
  trace_startup("dashboard port waited for");
  trust->check_before_window(app, dashboard_url, k_main_label);
  // Traced on its own: it waits on the main loop until the stored data of the web context is cleared.
  trace_startup("dashboard owner checked");

  const ConfigRecord& record = record_of(app);
  const shell::RgbaImage& icon = record.default_icon;
  auto window = shell::WebviewWindow::create(app, main_window_options(dashboard_url, icon));
  if (!window) return window.error();
  trace_startup("main window created");
  if (startup_trace_enabled()) {
    g_signal_connect((*window)->webview(), "load-changed", G_CALLBACK(on_traced_load), nullptr);
  }

  auto open = shell::make_menu_item("open", "Open Dashboard");
  if (!open) return open.error();
  auto quit = shell::make_menu_item("quit", "Quit");
  if (!quit) return quit.error();
  auto menu = shell::make_tray_menu({*open, *quit});
  if (!menu) return menu.error();
  trace_startup("tray menu built");

  // A missing indicator library has its own fatal report, naming every library tried.
  if (auto loaded = shell::load_indicator_library(); !loaded) {
    return shell::fail_final(loaded.error().message);
  }
  std::weak_ptr<shell::App> weak_app = handle;
  auto tray = shell::TrayIcon::create(app, icon, *menu, [weak_app](const std::string& id) {
    if (auto running = weak_app.lock()) handle_menu_event(*running, id);
  });
  if (!tray) return tray.error();
  trace_startup("tray icon shown");
  return {};
}

// An id other than these two is ignored, and "open" does nothing when no window "main" is found.
// The ids must match those given to make_menu_item in the setup sequence.
void handle_menu_event(shell::App& app, const std::string& id) {
  if (id == "open") {
    if (auto window = app.find_window("main")) {
      (void)window->show();
      (void)window->set_focus();
    }
  } else if (id == "quit") {
    app.request_exit(0);
  }
}

bool handle_close_request(shell::Window& window) {
  if (shell::tray_host_shown()) {
    (void)window.hide();
    return true;
  }
  // A hidden window would be lost for good without a tray: the window list keeps a minimised one.
  static bool told = false;
  if (!std::exchange(told, true)) {
    (void)shell::write_stderr("[desktop] no tray is shown on this desktop; closing minimises the window\n");
  }
  (void)window.minimize();
  return true;
}

void handle_run_event(shell::App& app, const shell::RunEvent& event) {
  if (event.kind == shell::RunEventKind::exit) stop_owned_dashboard(app);
}

}  // namespace veltrin
