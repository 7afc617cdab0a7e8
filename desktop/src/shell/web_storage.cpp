#include "shell/web_storage.hpp"

#include <webkit2/webkit2.h>

#include <optional>

#include "shell/main_thread.hpp"
#include "shell/webview_window.hpp"

namespace shell {

struct WebStorageState {
  bool started = false;
  bool done = false;
  std::optional<Error> error;
};

namespace {

// The clearing's callback holds the state, which its application may drop before it ends.
void cleared(GObject* manager, GAsyncResult* result, gpointer data) {
  auto* held = static_cast<std::shared_ptr<WebStorageState>*>(data);
  GError* error = nullptr;
  if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error)) {
    (*held)->error = take_error(error);
  }
  (*held)->done = true;
  delete held;
}

}  // namespace

std::shared_ptr<WebStorageState> make_web_storage_state() { return std::make_shared<WebStorageState>(); }

void start_forgetting_served_data(App& app) {
  assert_main_thread();
  if (std::exchange(app.web_storage_state().started, true)) return;
  // A worker or a long cache lifetime would let whoever once answered on a page's address keep
  // answering for it on every later run, its own server running or not.
  const auto kinds = static_cast<WebKitWebsiteDataTypes>(
      WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS | WEBKIT_WEBSITE_DATA_DISK_CACHE |
      WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DOM_CACHE |
      WEBKIT_WEBSITE_DATA_OFFLINE_APPLICATION_CACHE);
  webkit_website_data_manager_clear(webkit_web_context_get_website_data_manager(web_context(app)), kinds, 0, nullptr,
                                    cleared, new std::shared_ptr<WebStorageState>(app.web_storage_handle()));
}

Result<void> wait_served_data_forgotten(App& app, std::chrono::milliseconds timeout) {
  assert_main_thread();
  const WebStorageState& state = app.web_storage_state();
  if (!state.started) return fail("the stored pages and workers were not cleared");
  bool timed_out = false;
  const guint timer = g_timeout_add(static_cast<guint>(timeout.count()), [](gpointer flag) {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &timed_out);
  while (!state.done && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timer);
  if (!state.done) return fail("clearing the stored pages and workers did not end in time");
  if (state.error) return state.error->context("clearing the stored pages and workers failed");
  return {};
}

}  // namespace shell
