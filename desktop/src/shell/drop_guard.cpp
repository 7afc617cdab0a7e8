#include "shell/drop_guard.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/gobject_ptr.hpp"
#include "shell/main_thread.hpp"

namespace shell {
namespace {

constexpr const char* k_key = "shell-drop-guard";
constexpr const char* k_world = "drop-guard";

// Drops whose handling by the web process has not been confirmed yet.
struct DropGuard {
  int pending = 0;
};

DropGuard* guard_of(WebKitWebView* view) { return static_cast<DropGuard*>(g_object_get_data(G_OBJECT(view), k_key)); }

void round_trip_done(GObject* object, GAsyncResult* result, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(object);
  GObjectPtr<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(view, result, nullptr));
  if (auto* guard = guard_of(view); guard && guard->pending > 0) --guard->pending;
}

// The source holds a reference to the view until it has run.
gboolean send_round_trip(gpointer data) {
  webkit_web_view_evaluate_javascript(static_cast<WebKitWebView*>(data), "0", -1, k_world, nullptr, nullptr,
                                      round_trip_done, nullptr);
  return G_SOURCE_REMOVE;
}

// The engine hands the drop to the web process once it has the drop and its data, in its own
// handler of one of these signals, which runs after ours and ends the emission; so the round trip
// is sent from the main loop, right after that handler, ahead of any other work: an idle source
// would wait out redraws and the like, refusing the page's own navigations meanwhile. The web
// process does all the drop makes the page do, a load included, while handling that message, and
// only then answers a script sent after it: until the answer comes, every navigation asked for
// stems from the drop. (WebKitGTK 2.50 performs no drop whose data comes after it; the data
// signal is for an engine that would.)
void drop_step(WebKitWebView* view) {
  ++guard_of(view)->pending;
  g_idle_add_full(G_PRIORITY_HIGH, send_round_trip, g_object_ref(view), unref_object);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext*, gint, gint, guint, gpointer) {
  drop_step(WEBKIT_WEB_VIEW(widget));
  return FALSE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                           gpointer) {
  if (guard_of(WEBKIT_WEB_VIEW(widget))->pending > 0) drop_step(WEBKIT_WEB_VIEW(widget));
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || guard_of(view)->pending == 0) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void refuse_drop_navigation(WebKitWebView* view) {
  assert_main_thread();
  g_object_set_data_full(G_OBJECT(view), k_key, new DropGuard, [](gpointer data) { delete static_cast<DropGuard*>(data); });
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace shell
