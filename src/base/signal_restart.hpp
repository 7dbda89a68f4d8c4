// Signal handlers that let interrupted system calls resume.
#pragma once

namespace harlune {

// Asio installs its signal handlers without SA_RESTART, so a signal that
// arrives while the program writes to a terminal (SIGCHLD as a child ends,
// the very SIGINT being answered) fails that write with EINTR, and an
// iostream then drops the text without a word. Adds SA_RESTART to the
// handler installed for `signo`; nothing when no handler is installed.
void restart_calls_after(int signo);

}  // namespace harlune
