// Hand-over to the thread that runs the GTK main loop.
#pragma once

#include <functional>

namespace shell {

// Records the calling thread as the main thread. Called once, first thing in the process.
void mark_main_thread();

// True on the thread that called mark_main_thread.
bool on_main_thread();

// True once mark_main_thread has been called. Any thread.
bool main_thread_marked();

// Aborts with a message when called off the main thread. For functions that touch GTK or WebKit.
void assert_main_thread();

// Runs fn on the main loop's thread, always later, never inside the caller, even when called on
// the main thread. Any thread. fn must not throw.
void post_to_main(std::function<void()> fn);

}  // namespace shell
