// Round trip of "core.app.version" from a page through the bridge and the permission layer,
// against a bare script-message round trip with no bridge, in one run. Each sample is the time
// between two consecutive arrivals of a call, which is one whole round trip because the page
// sends the next call only once the previous answer has arrived.
//
// Run under a display: xvfb-run -a dbus-run-session -- build/bench/bridge_bench [calls]
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"
#include "shell/opener.hpp"
#include "shell/page_ops.hpp"
#include "base/permissions.hpp"
#include "shell/webview_hooks.hpp"
#include "ratio.hpp"

namespace {

// Arrival times are in microseconds of GLib's monotonic clock, one per call and in the order of
// the calls. Callbacks that run inside spin_until fill them; main reads them once both flags are
// set.
struct Samples {
  std::vector<gint64> arrivals;
  bool done = false;
};

// on_raw fills this one completely. g_bridge takes its arrivals from the operation registered in
// main but its done flag from on_raw, because the page reports the end of both loops over the raw
// channel.
Samples g_raw;
Samples g_bridge;

// Serves as the measured peer and as the control channel. "raw" is stamped before the answer is
// built, so the gap to the next stamp holds the whole answer, the page's work and the next send.
// Both "done" messages set a flag without adding an arrival, so they leave the figures alone.
// Returning TRUE tells WebKit that the reply is handled here.
gboolean on_raw(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // The string is newly allocated by JavaScriptCore and has to be freed with g_free, hence the
  // copy into a std::string first.
  char* text = jsc_value_to_string(value);
  const std::string message = text;
  g_free(text);
  if (message == "raw") {
    g_raw.arrivals.push_back(g_get_monotonic_time());
  } else if (message == "raw-done") {
    g_raw.done = true;
  } else if (message == "bridge-done") {
    g_bridge.done = true;
  }
  // The inner quotes belong to the answer: the page runs JSON.parse on it, which would throw on a
  // bare 4.4.0 and end the script before any "done" message.
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "\"4.4.0\"");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

struct Figures {
  double p50;
  double p99;
};

// Turns n arrivals into n - 1 gaps and drops the first `warmup` of them. With 10,000 calls and 500
// for warm-up there are 10,500 arrivals, i runs from 501 to 10,499, and 9,999 gaps remain. Too few
// arrivals give zeros.
Figures figures(const Samples& samples, std::size_t warmup) {
  std::vector<double> trips;
  for (std::size_t i = warmup + 1; i < samples.arrivals.size(); ++i) {
    trips.push_back(static_cast<double>(samples.arrivals[i] - samples.arrivals[i - 1]));
  }
  std::sort(trips.begin(), trips.end());
  if (trips.empty()) return {0, 0};
  // Takes the value at index q * size, rounded down and held to the last element. For 9,999 gaps,
  // p50 is index 4,999 and p99 index 9,899.
  auto at = [&](double q) { return trips[std::min(trips.size() - 1, static_cast<std::size_t>(q * trips.size()))]; };
  return {at(0.50), at(0.99)};
}

// Runs the default main context until the flag is set or the time is up. The flag changes inside
// callbacks dispatched by this very loop, so it needs no lock. The iteration may block, and the
// timeout source makes sure that it wakes even if the page stays silent.
bool spin_until(const bool& flag, int seconds) {
  bool timed_out = false;
  const guint source = g_timeout_add_seconds(
      static_cast<guint>(seconds),
      [](gpointer out) -> gboolean {
        *static_cast<bool*>(out) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!flag && !timed_out) g_main_context_iteration(nullptr, TRUE);
  // A timeout that fired has already removed itself through G_SOURCE_REMOVE, so its id may be
  // removed by hand only if it did not fire. Left in place, it would later write to a local that
  // no longer exists.
  if (!timed_out) g_source_remove(source);
  return flag;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int warmup = 500;
  shell::mark_main_thread();
  if (auto gtk = shell::init_gtk(); !gtk) {
    std::fprintf(stderr, "bridge_bench: %s\n", gtk.error().message.c_str());
    return 1;
  }
  auto record = veltrin::make_config_record();
  if (!record) return 1;
  // Admission works from the manifests and capability text of the config record, not from rules
  // made up for the benchmark.
  auto layer = shell::PermissionLayer::create((*record)->manifests, {(*record)->capability_text});
  if (!layer) {
    std::fprintf(stderr, "bridge_bench: %s\n", layer.error().message.c_str());
    return 1;
  }
  shell::Builder builder;
  builder.facility(shell::opener_facility()).manage(*layer);
  auto app = builder.build(nlohmann::json::object());
  if (!app) return 1;
  shell::PageOpsSettings settings;
  settings.app = {"Veltrin MCP", "4.4.0", "bench", std::nullopt};
  shell::register_page_operations(**app, settings);
  // The product names the page global; the shell installs none without a name.
  shell::set_page_global(**app, "veltrin");
  // The same constant answer as the real operation, stamped on arrival.
  shell::register_operation(**app, "core.app.version", [](shell::PageCall, shell::Reply reply) {
    // Stamped before the reply, as in on_raw, so that both series measure the same span.
    g_bridge.arrivals.push_back(g_get_monotonic_time());
    reply(nlohmann::json("4.4.0"));
  });

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name "raw" has to agree in three places: here, in the detail of the signal below and in
  // window.webkit.messageHandlers.raw in the page.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "raw", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::raw", G_CALLBACK(on_raw), nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  // The context hooks run before a view uses the context, and the view hooks further down before
  // the page is loaded, since its script relies on window.veltrin.
  for (const auto& hook : (*app)->webview_hooks().on_context) hook(context);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  for (const auto& hook : (*app)->webview_hooks().on_webview) hook(view, content, "main");
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  // Both loops make the warm-up calls on top of the requested ones, and figures() drops them
  // again.
  const std::string n = std::to_string(calls + warmup);
  const std::string page = "<!doctype html><script>(async () => {"
                           "const raw = window.webkit.messageHandlers.raw;"
                           "for (let i = 0; i < " + n + "; ++i) JSON.parse(await raw.postMessage('raw'));"
                           "await raw.postMessage('raw-done');"
                           "for (let i = 0; i < " + n + "; ++i) await window.veltrin.invoke('core.app.version');"
                           "await raw.postMessage('bridge-done');"
                           "})();</script>";
  // The dashboard's own origin, so admission matches remote URL patterns as it does in use.
  webkit_web_view_load_html(view, page.c_str(), "http://127.0.0.1:8686/");
  // The waits follow the order of the page's loops, and each has its own 300 seconds. If the raw
  // loop times out, the second wait is not started.
  if (!spin_until(g_raw.done, 300) || !spin_until(g_bridge.done, 300)) {
    std::fprintf(stderr, "bridge_bench: the page did not finish (raw %zu, bridge %zu calls)\n",
                 g_raw.arrivals.size(), g_bridge.arrivals.size());
    return 1;
  }
  const Figures raw = figures(g_raw, warmup);
  const Figures bridged = figures(g_bridge, warmup);
  std::printf("calls: %d (after %d warm-up calls each)\n", calls, warmup);
  std::printf("raw script message:  p50 %.0f us  p99 %.0f us\n", raw.p50, raw.p99);
  std::printf("bridge + admission:  p50 %.0f us  p99 %.0f us\n", bridged.p50, bridged.p99);
  std::printf("ratio:               p50 %.2f  p99 %.2f\n", bridged.p50 / raw.p50, bridged.p99 / raw.p99);
  bench::report_ratio("bridge round trip p50", "us", bridged.p50, "raw script message", raw.p50, 1.5);
  bench::report_ratio("bridge round trip p99", "us", bridged.p99, "raw script message", raw.p99, 1.5);
  // std::_Exit ends the process without running destructors or exit handlers, so WebKit and GTK
  // are not torn down. Buffered output is not sure to be written then either, which is why the
  // flush has to come first.
  std::fflush(stdout);
  std::_Exit(0);
}
