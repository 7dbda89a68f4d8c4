/*
 * Runs a program on a pseudo-terminal of its own and lets a test type to it and wait for what it
 * prints. Output enters through pump, which appends it to screen_; wait_for and wait_exit both
 * call it, so the terminal is drained only while one of them runs. seen_ marks how far wait_for
 * has matched, and reaped_ records that the child's status has been collected.
 */
#include "support/pty_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/run_binary.hpp"

namespace harlune::test {

PtySession::PtySession(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  // Argument and environment arrays are built before the fork, so the child allocates nothing
  // before execve.
  std::vector<std::string> argv = command_line(program, args);
  std::vector<std::string> envp = env;
  auto argvp = pointers(argv);
  auto envpp = pointers(envp);

  struct winsize size = {};
  size.ws_row = 40;
  size.ws_col = 160;
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) {
    error_ = std::string("forkpty: ") + std::strerror(errno);
    return;
  }
  if (pid_ == 0) {
    ::execve(argv.front().c_str(), argvp.data(), envpp.data());
    ::_exit(127);
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtySession::~PtySession() {
  // forkpty makes the child lead its own session and process group, so the negative pid also
  // reaches children that stayed in that group. Once reaped, the pid may belong to another process
  // and must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }
  if (master_ >= 0) ::close(master_);
}

// True means the terminal is still open, even when nothing arrived within the limit; false means
// no more output will come.
bool PtySession::pump(std::chrono::milliseconds limit) {
  if (closed_ || master_ < 0) return false;
  struct pollfd pfd = {master_, POLLIN, 0};
  int n = ::poll(&pfd, 1, static_cast<int>(limit.count()));
  if (n <= 0) return true;  // nothing yet (or interrupted)
  char buf[4096];
  ssize_t got = ::read(master_, buf, sizeof buf);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) {
    closed_ = true;  // EIO once every holder of the terminal has gone
    return false;
  }
  screen_.append(buf, static_cast<size_t>(got));
  return true;
}

bool PtySession::wait_for(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (size_t at = screen_.find(text, seen_); at != std::string::npos) {
      // The next search starts behind this match: with "ab ab" on screen, two waits for "ab"
      // succeed and a third needs new output.
      seen_ = at + text.size();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The screen is searched before the clock is checked, so text already there is found even with
    // a limit of 0.
    if (left.count() <= 0 || !pump(std::min(left, std::chrono::milliseconds(100)))) {
      if (closed_ && screen_.find(text, seen_) != std::string::npos) continue;
      if (closed_ || left.count() <= 0) return false;
    }
  }
}

void PtySession::type(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(master_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<int> PtySession::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Keep the terminal drained so the program never blocks writing to it.
    if (!pump(std::min(left, std::chrono::milliseconds(20)))) {
      // With the terminal closed, pump returns at once; these 5 ms keep the loop from spinning
      // until the child can be reaped.
      struct timespec pause = {0, 5'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  // The program may have written just before it ended, so what is left in the terminal is still
  // moved to screen_.
  while (pump(std::chrono::milliseconds(0)) && !closed_) {
    struct pollfd pfd = {master_, POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0) break;
  }
  // Status 127 can also mean that execve failed. Death by a signal gives nullopt, as a timeout
  // does.
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return std::nullopt;
}

}  // namespace harlune::test
