// The script engine stops a thread it scans for garbage collection with a signal whose handler
// leaves errno at EINTR. On the main thread it can land between any call and its errno check: the
// JSON parser, for one, then reads an integer of a page call as a float. Wrapping the handler
// keeps errno as the interrupted code left it.
#pragma once

namespace shell {

// Wraps the handler now installed on signal so that it preserves errno; does nothing when the
// signal has no handler of its own or is wrapped already. False when nothing was wrapped.
// Any thread; the wrapper is async-signal-safe.
bool keep_errno_across(int signal);

// Does so for the signal the engine suspends threads with: SIGUSR1, or the number in
// JSC_SIGNAL_FOR_GC. Call after the engine has set up its threads (a webview exists). Main thread.
void keep_errno_across_engine_signals();

}  // namespace shell
