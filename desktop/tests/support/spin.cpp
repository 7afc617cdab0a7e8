/*
 * Drives GLib's default main context from test code, until a condition holds or nothing is left to
 * dispatch.
 */
#include "support/spin.hpp"

#include <glib.h>

namespace test_support {

bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  bool timed_out = false;
  const guint source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(timeout.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
  // A timeout that fired has already removed itself, so only one still pending is removed.
  if (!timed_out) g_source_remove(source);
  return done();
}

void spin_pending() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace test_support
