#include "app/dashboard_trust.hpp"

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>

#include "app/port_owner.hpp"
#include "base/permissions.hpp"
#include "base/url.hpp"
#include "shell/main_thread.hpp"
#include "shell/web_storage.hpp"

namespace veltrin {
namespace {

// Empty when every listener on the port is ours; otherwise why the page may not be our daemon's.
std::string why_not_ours(std::uint16_t dashboard_port) {
  // Any user may listen on a loopback port first; only our own user's listener is our daemon
  // (or another instance's), whatever program it runs.
  const auto uids = loopback_listener_uids(dashboard_port);
  if (uids.empty()) return "nothing listens on it";
  for (const auto uid : uids) {
    if (uid != ::geteuid()) return "it is held by uid " + std::to_string(uid) + ", not by this user";
  }
  return {};
}

void withhold(shell::App& app, std::uint16_t dashboard_port, const std::string& window_label,
              const std::string& why) {
  if (auto layer = app.state<shell::PermissionLayer>()) layer->withhold_from_window(window_label);
  shell::write_stderr("[desktop] the window on port " + std::to_string(dashboard_port) +
                      " has no native commands: " + why + "\n");
}

struct CommitWatch {
  std::weak_ptr<shell::App> app;
  std::uint16_t port = 0;
  std::string label;
  shell::Url dashboard;
  DashboardGrants grants = DashboardGrants::kept;
};

// load-changed is emitted as the commit reaches us, and the committed page's calls come after it
// over the same connection from its web process, so the first of them is judged by what we decide
// here.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& watch = *static_cast<CommitWatch*>(data);
  if (event != WEBKIT_LOAD_COMMITTED || watch.grants == DashboardGrants::withheld) return;
  const char* uri = webkit_web_view_get_uri(view);
  auto committed = shell::Url::parse(uri ? uri : "");
  if (!committed || !committed->same_origin(watch.dashboard)) return;
  const std::string why = why_not_ours(watch.port);
  if (why.empty()) return;
  auto app = watch.app.lock();
  if (!app) return;
  // For good: the page that got in may have left a service worker or cached pages behind, which
  // go on standing in for the dashboard until a start clears the engine's stored data.
  watch.grants = DashboardGrants::withheld;
  withhold(*app, watch.port, watch.label, why);
}

}  // namespace

DashboardGrants withhold_grants_unless_dashboard_is_ours(shell::App& app, std::uint16_t dashboard_port,
                                                         const std::string& window_label) {
  std::string why;
  if (auto forgotten = shell::wait_served_data_forgotten(app, std::chrono::seconds(10)); !forgotten) {
    why = forgotten.error().message;
  } else {
    why = why_not_ours(dashboard_port);
  }
  if (why.empty()) return DashboardGrants::kept;
  withhold(app, dashboard_port, window_label, why);
  return DashboardGrants::withheld;
}

void withhold_grants_when_dashboard_changes_hands(shell::App& app, WebKitWebView* view,
                                                  std::uint16_t dashboard_port,
                                                  const std::string& window_label, DashboardGrants grants) {
  shell::assert_main_thread();
  auto dashboard = shell::Url::parse("http://127.0.0.1:" + std::to_string(dashboard_port));
  if (!dashboard || !view) return;
  auto* watch = new CommitWatch{app.handle(), dashboard_port, window_label, std::move(*dashboard), grants};
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), watch,
                        +[](gpointer data, GClosure*) { delete static_cast<CommitWatch*>(data); },
                        GConnectFlags{});
}

}  // namespace veltrin
