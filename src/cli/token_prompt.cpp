#include "cli/token_prompt.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <ostream>

#include "base/input.hpp"
#include "base/run_loop.hpp"

namespace harlune::cli {

namespace {

// Turns the terminal's echo off for its lifetime when `fd` is a terminal,
// and puts the settings back as they were when it ends.
class HiddenTyping {
 public:
  explicit HiddenTyping(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;  // not a terminal: nothing is echoed anyway
    struct termios quiet = saved_;
    // ECHONL would still show the line break; it is written by hand instead,
    // so that an interrupted read ends its line too.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    active_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~HiddenTyping() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  HiddenTyping(const HiddenTyping&) = delete;
  HiddenTyping& operator=(const HiddenTyping&) = delete;

  bool active() const { return active_; }

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

}  // namespace

std::optional<std::string> askToken(std::string_view prompt, std::ostream& err) {
  std::optional<std::string> token;
  asio::io_context io;
  run_until_signal(
      io,
      [&](Context ctx) -> asio::awaitable<int> {
        // Besides SIGINT and SIGTERM (which end ctx), the terminal's quit
        // key and its hang-up must not end the process with echo still off.
        asio::signal_set others(ctx.executor(), SIGQUIT, SIGHUP);
        others.async_wait([ctx](const boost::system::error_code& ec, int) {
          if (!ec) ctx.cancel();
        });
        HiddenTyping hidden(STDIN_FILENO);
        err << prompt << std::flush;
        LineReader lines(fd_input(STDIN_FILENO), 4096);
        auto line = co_await lines.read_line(ctx);
        if (hidden.active()) err << "\n" << std::flush;
        if (line) token = std::move(*line);
        co_return 0;
      },
      err);
  return token;
}

}  // namespace harlune::cli
