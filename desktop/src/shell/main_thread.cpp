/*
 * Remembers one thread's id, compares callers with it, and queues functions on GLib's default main
 * loop. Until mark_main_thread has run, on_main_thread is false everywhere and assert_main_thread
 * aborts.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace shell {
namespace {

// Process-wide by nature: GTK runs on one thread of the process, whichever application uses it.
std::thread::id g_main_thread_id;

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  static_cast<Posted*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

}  // namespace

void mark_main_thread() { g_main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread_id; }

bool main_thread_marked() { return g_main_thread_id != std::thread::id(); }

void assert_main_thread() {
  if (!on_main_thread()) {
    std::fputs("internal error: main-thread function called from another thread\n", stderr);
    std::abort();
  }
}

void post_to_main(std::function<void()> fn) {
  // Default priority keeps posted work from waiting behind redraws, as ordinary idle work would.
  // GLib calls free_posted once the source is removed.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, free_posted);
}

}  // namespace shell
