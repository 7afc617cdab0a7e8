#include "shell/web_storage.hpp"

#include <webkit2/webkit2.h>

#include <optional>

#include "shell/main_thread.hpp"
#include "shell/webview_window.hpp"

namespace shell {
namespace {

struct Forgetting {
  bool started = false;
  bool done = false;
  std::optional<Error> error;
};

Forgetting& forgetting() {
  static Forgetting state;
  return state;
}

void cleared(GObject* manager, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error)) {
    forgetting().error = take_error(error);
  }
  forgetting().done = true;
}

}  // namespace

void start_forgetting_served_data() {
  assert_main_thread();
  if (std::exchange(forgetting().started, true)) return;
  // A worker or a long cache lifetime would let whoever once answered on a page's address keep
  // answering for it on every later run, its own server running or not.
  const auto kinds = static_cast<WebKitWebsiteDataTypes>(
      WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS | WEBKIT_WEBSITE_DATA_DISK_CACHE |
      WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DOM_CACHE |
      WEBKIT_WEBSITE_DATA_OFFLINE_APPLICATION_CACHE);
  webkit_website_data_manager_clear(webkit_web_context_get_website_data_manager(web_context()), kinds, 0, nullptr,
                                    cleared, nullptr);
}

Result<void> wait_served_data_forgotten(std::chrono::milliseconds timeout) {
  assert_main_thread();
  Forgetting& state = forgetting();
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
