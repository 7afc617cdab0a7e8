#include "app/dashboard_trust.hpp"

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/permissions.hpp"
#include "shell/main_thread.hpp"
#include "shell/web_storage.hpp"
#include "shell/webview_window.hpp"

namespace veltrin {
namespace {

struct Verdict {
  enum class Kind { not_checked, ours, not_ours } kind = Kind::not_checked;
  std::string why;      // not_ours: why not
  std::string warning;  // not_ours: the window's bar
};

// Only pages on a loopback origin that a capability grants anything to are checked.
Verdict judge(shell::App& app, const shell::Url& url) {
  using Kind = Verdict::Kind;
  const auto to = loopback_destinations(url);
  const auto port = url.port_or_default();
  if (to.empty() || !port) return {};
  auto layer = app.state<shell::PermissionLayer>();
  if (!layer || !layer->grants_remote_page(url.href())) return {};
  const std::string origin = url.origin().value_or(url.href());
  // The engine may send the page's request over a connection it already holds, to whoever
  // accepted it, even once that one's listener has gone and ours is back.
  const auto uids = listener_uids(*port, to, Sockets::serving);
  if (uids.empty()) {
    return {Kind::not_ours, "nothing listens on it",
            "No program of this user serves the page on " + origin + ", so its native commands are off."};
  }
  for (const auto uid : uids) {
    if (uid == ::geteuid()) continue;
    const std::string number = std::to_string(uid);
    return {Kind::not_ours, "it is held by uid " + number + ", not by this user",
            "The page on " + origin + " is served by another user's program (uid " + number +
                "), so its native commands are off."};
  }
  return {Kind::ours, {}, {}};
}

std::string line_for(const std::string& window_label, const std::string& origin, const std::string& why) {
  return "[desktop] the window \"" + window_label + "\" on " + origin + " has no native commands: " + why + "\n";
}

std::shared_ptr<shell::WebviewWindow> window_of(shell::App& app, const std::string& label, WebKitWebView* view) {
  auto window = std::dynamic_pointer_cast<shell::WebviewWindow>(app.find_window(label));
  return window && window->webview() == view ? window : nullptr;
}

struct CommitWatch {
  std::weak_ptr<shell::App> app;
  std::shared_ptr<LoopbackPageTrust> trust;
  std::string label;
};

// load-changed is emitted as the commit reaches us, and the committed page's calls come after it
// over the same connection from its web process, so the first of them is judged by what we decide
// here.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& watch = *static_cast<CommitWatch*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto app = watch.app.lock();
  if (!app) return;
  // Only a window's pages are checked: a view of no window shows nothing and takes no call.
  if (!window_of(*app, watch.label, view)) return;
  const char* uri = webkit_web_view_get_uri(view);
  watch.trust->check_commit(*app, uri ? uri : "", watch.label);
}

}  // namespace

std::vector<Destination> loopback_destinations(const shell::Url& url) {
  if (!url.host() || url.host()->empty()) return {};
  std::string host = *url.host();
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto address = destination(host)) {
    constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (address->ipv6 && std::equal(mapped.begin(), mapped.end(), address->address.begin())) {
      Destination v4;
      std::copy(address->address.begin() + 12, address->address.end(), v4.address.begin());
      address = v4;
    }
    const auto& bytes = address->address;
    const bool any = std::all_of(bytes.begin(), bytes.begin() + (address->ipv6 ? 16 : 4),
                                 [](std::uint8_t b) { return b == 0; });
    if (address->ipv6) {
      if (any) return {*destination("::1")};
      return *address == *destination("::1") ? std::vector<Destination>{*address} : std::vector<Destination>{};
    }
    if (any) return {*destination("127.0.0.1")};
    return bytes[0] == 127 ? std::vector<Destination>{*address} : std::vector<Destination>{};
  }
  if (host.back() == '.') host.pop_back();
  constexpr std::string_view k_localhost = "localhost";
  const bool local = host == k_localhost ||
                     (host.size() > k_localhost.size() && host.ends_with(k_localhost) &&
                      host[host.size() - k_localhost.size() - 1] == '.');
  if (!local) return {};
  return {*destination("127.0.0.1"), *destination("::1")};
}

std::shared_ptr<LoopbackPageTrust> LoopbackPageTrust::watch(shell::App& app) {
  shell::assert_main_thread();
  auto trust = std::make_shared<LoopbackPageTrust>();
  std::weak_ptr<shell::App> weak = app.handle();
  app.webview_hooks().on_webview.push_back([weak, trust](WebKitWebView* view, WebKitUserContentManager*,
                                                         const std::string& label) {
    g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), new CommitWatch{weak, trust, label},
                          +[](gpointer data, GClosure*) { delete static_cast<CommitWatch*>(data); },
                          GConnectFlags{});
  });
  return trust;
}

void LoopbackPageTrust::withhold_after_failure(shell::App& app, const std::string& window_label, const shell::Url& url) {
  withhold(app, window_label,
           line_for(window_label, url.origin().value_or(url.href()),
                    "the page on " + m_not_ours + " was not served by this user earlier in this run"));
}

void LoopbackPageTrust::withhold(shell::App& app, const std::string& window_label, const std::string& line) {
  // For good: the page that got in may have left a service worker or cached pages behind, which
  // go on standing in for the dashboard until a start clears the engine's stored data.
  if (auto layer = app.state<shell::PermissionLayer>()) layer->withhold_from_window(window_label);
  auto& last = m_last_line[window_label];
  if (last == line) return;
  last = line;
  shell::write_stderr(line);
}

void LoopbackPageTrust::check_before_window(shell::App& app, const std::string& page_url,
                                            const std::string& window_label) {
  shell::assert_main_thread();
  const auto url = shell::Url::parse(page_url);
  const std::string origin = url ? url->origin().value_or(page_url) : page_url;
  if (auto forgotten = shell::wait_served_data_forgotten(app, std::chrono::seconds(10)); !forgotten) {
    withhold(app, window_label, line_for(window_label, origin, forgotten.error().message));
    return;
  }
  if (!url) return;
  const auto verdict = judge(app, *url);
  if (verdict.kind == Verdict::Kind::not_ours) withhold(app, window_label, line_for(window_label, origin, verdict.why));
}

bool LoopbackPageTrust::check_commit(shell::App& app, const std::string& page_url, const std::string& window_label) {
  shell::assert_main_thread();
  const auto url = shell::Url::parse(page_url);
  if (!url) return true;
  const auto verdict = judge(app, *url);
  if (verdict.kind == Verdict::Kind::not_checked) return true;
  auto window = std::dynamic_pointer_cast<shell::WebviewWindow>(app.find_window(window_label));
  if (verdict.kind == Verdict::Kind::ours) {
    // Our own server again: the bar goes, and the next failure is reported afresh.
    if (window) window->hide_warning();
    if (m_not_ours.empty()) {
      m_last_line.erase(window_label);
      return true;
    }
    // What another user's page left in the engine's storage, which every window shares (a
    // service worker, cached pages), may be what this window shows, whoever listens now.
    withhold_after_failure(app, window_label, *url);
    return false;
  }
  const std::string origin = url->origin().value_or(page_url);
  withhold(app, window_label, line_for(window_label, origin, verdict.why));
  if (window) (void)window->show_warning(verdict.warning);
  if (m_not_ours.empty()) m_not_ours = origin;
  return false;
}

}  // namespace veltrin
