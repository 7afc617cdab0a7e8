// A wrapped signal handler still runs, with its mask, and leaves errno as the interrupted code had it.
#include "shell/engine_signals.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace {

volatile sig_atomic_t g_ran = 0;

// Like the engine's suspend handler: it ends on a call that fails with EINTR.
void clobber_with_info(int signal, siginfo_t* info, void*) {
  g_ran = g_ran + (info && info->si_signo == signal ? 1 : 100);
  errno = EINTR;
}
void clobber_plain(int) {
  g_ran = g_ran + 1;
  errno = EINTR;
}

TEST(EngineSignals, AWrappedHandlerRunsOnceAndKeepsErrno) {
  struct Case {
    int signal;
    bool with_info;
  } cases[] = {{SIGUSR2, true}, {SIGURG, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    struct sigaction handler {};
    sigemptyset(&handler.sa_mask);
    sigaddset(&handler.sa_mask, SIGTERM);
    if (c.with_info) {
      handler.sa_flags = SA_SIGINFO | SA_RESTART;
      handler.sa_sigaction = clobber_with_info;
    } else {
      handler.sa_handler = clobber_plain;
    }
    ASSERT_EQ(::sigaction(c.signal, &handler, nullptr), 0);

    EXPECT_TRUE(shell::keep_errno_across(c.signal));
    EXPECT_FALSE(shell::keep_errno_across(c.signal)) << "wrapped twice, the wrapper would call itself";
    struct sigaction now {};
    ASSERT_EQ(::sigaction(c.signal, nullptr, &now), 0);
    EXPECT_TRUE(sigismember(&now.sa_mask, SIGTERM));

    g_ran = 0;
    errno = 0;
    ASSERT_EQ(::raise(c.signal), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(g_ran, 1);
    ::signal(c.signal, SIG_DFL);
  }
  EXPECT_FALSE(shell::keep_errno_across(SIGUSR2)) << "no handler of its own";
  EXPECT_FALSE(shell::keep_errno_across(0));
}

}  // namespace
