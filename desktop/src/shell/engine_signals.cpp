/*
 * Puts a wrapper around an installed signal handler that calls it and then restores errno.
 * keep_errno_across copies the current disposition into the slot for its signal number before it
 * installs the wrapper, so the wrapper finds its original from the first delivery on. The engine
 * entry point only picks the number.
 */
#include "shell/engine_signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

namespace shell {
namespace {

// The handlers wrapped, by signal number. Each slot is written once, before its wrapper is
// installed, and only read after.
struct sigaction g_wrapped[NSIG];

void keep_errno(int signal, siginfo_t* info, void* context) {
  const int saved = errno;
  const struct sigaction& original = g_wrapped[signal];
  // The flag tells which handler form was registered, and so which member may be called.
  if (original.sa_flags & SA_SIGINFO) {
    original.sa_sigaction(signal, info, context);
  } else {
    original.sa_handler(signal);
  }
  errno = saved;
}

}  // namespace

bool keep_errno_across(int signal) {
  if (signal <= 0 || signal >= NSIG) return false;
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0) return false;
  if (current.sa_flags & SA_SIGINFO) {
    // Wrapping the wrapper would store keep_errno in its own slot, and the next signal would
    // recurse without end.
    if (current.sa_sigaction == keep_errno || current.sa_sigaction == nullptr) return false;
  } else if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) {
    return false;
  }
  g_wrapped[signal] = current;
  struct sigaction wrapper = current;  // the same mask and flags
  wrapper.sa_flags |= SA_SIGINFO;
  wrapper.sa_sigaction = keep_errno;
  return ::sigaction(signal, &wrapper, nullptr) == 0;
}

void keep_errno_across_engine_signals() {
  int signal = SIGUSR1;
  if (const char* chosen = std::getenv("JSC_SIGNAL_FOR_GC")) {
    char* end = nullptr;
    const long number = std::strtol(chosen, &end, 10);
    // Text such as "12x", or a number outside 1 to NSIG - 1, leaves SIGUSR1 in place.
    if (end != chosen && *end == '\0' && number > 0 && number < NSIG) signal = static_cast<int>(number);
  }
  keep_errno_across(signal);
}

}  // namespace shell
