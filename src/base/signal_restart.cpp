/*
 * Reads the installed action and writes it back with one flag added, so handler and signal mask
 * stay unchanged.
 */
#include "base/signal_restart.hpp"

#include <signal.h>

namespace harlune {

void restart_calls_after(int signo) {
  struct sigaction action;
  if (::sigaction(signo, nullptr, &action) != 0) return;
  if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN || (action.sa_flags & SA_RESTART)) return;
  action.sa_flags |= SA_RESTART;
  ::sigaction(signo, &action, nullptr);
}

}  // namespace harlune
