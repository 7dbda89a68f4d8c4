// Runs a program on a pseudo-terminal, as a user at a terminal would: in a
// session of its own whose controlling terminal is a fresh pty, with its
// standard input, output and error all on it. The test reads what appears on
// the screen, types answers, and can press Ctrl-C, which the terminal turns
// into SIGINT for the program's foreground process group.
//
// The terminal translates "\n" into "\r\n" on output, as real ones do.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harlune::test {

class PtySession {
 public:
  // `env` entries are "NAME=value": the program's whole environment.
  PtySession(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env);
  ~PtySession();  // kills the program's process group if it still runs
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Why the program could not be started; empty when it runs.
  const std::string& error() const { return error_; }
  int pid() const { return pid_; }

  // Reads the screen until `text` has appeared after what earlier waits
  // consumed. False after `limit`, or when the program closed the terminal.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Types `text`.
  void type(std::string_view text);
  // Presses Ctrl-C.
  void interrupt() { type("\x03"); }
  // Reads the rest of the screen and waits for the program to exit: its exit
  // code, or nullopt when it did not exit normally within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Everything the program wrote so far.
  const std::string& screen() const { return screen_; }

 private:
  // Reads what is there within `limit`; false at the end of the terminal.
  bool pump(std::chrono::milliseconds limit);

  int master_ = -1;
  int pid_ = -1;
  std::string error_;
  std::string screen_;
  size_t seen_ = 0;  // screen_ before this was consumed by wait_for
  bool closed_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace harlune::test
