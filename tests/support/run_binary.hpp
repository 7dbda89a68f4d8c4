// Runs a program as a child process (no shell) with a given environment and
// collects its standard output, standard error and exit status separately.
// Standard input is /dev/null unless the caller gives input, so a program
// that would prompt sees end of input instead of waiting. In a cross build's
// tests a program built for the target runs under the same emulator as the
// test itself (see command_line).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harlune::test {

struct RunOptions {
  std::vector<std::string> env;  // "NAME=value" entries: the child's whole environment
  std::string cwd;               // working directory; empty keeps the current one
  // Standard input's whole content (at most a pipe's buffer, 64 KiB),
  // followed by end of input; nullopt reads /dev/null.
  std::optional<std::string> input;
  // A hung child is killed after this long and reported as timed out.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // The child is killed (SIGKILL) when the thread that started it ends, so a
  // test process that crashes or is killed leaves no server behind holding
  // its ports. It runs under util-linux's setpriv, which sets the parent-
  // death signal and then executes the program in the same process: pid()
  // and signal() still reach the program itself.
  bool dieWithParent = false;
};

struct RunResult {
  int exitCode = -1;  // -1 when the child did not exit normally
  int signal = 0;     // the signal that ended it, if any
  bool timedOut = false;
  std::string out;
  std::string err;
  std::string spawnError;  // why the child could not be started
};

// The command line that starts `program` with `args` from a test. In a cross
// build's tests a program built for the target (this project's own) runs
// under the same emulator as the test; anything else, such as /bin/sh or a
// script, belongs to the build machine and runs as it is.
std::vector<std::string> command_line(const std::string& program, const std::vector<std::string>& args);

// The argv or envp form of `items` for exec and posix_spawn: pointers into
// the strings, ending with a null pointer. Valid while `items` is unchanged.
std::vector<char*> pointers(std::vector<std::string>& items);

RunResult run_binary(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// A child that runs while the test drives it: its output is collected on a
// thread of its own, so the test can wait for a line, send a signal and
// then wait for the exit.
class RunningBinary {
 public:
  RunningBinary(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});
  ~RunningBinary();  // kills a child that still runs, and reaps it
  RunningBinary(const RunningBinary&) = delete;
  RunningBinary& operator=(const RunningBinary&) = delete;

  // The child's process id; -1 when it could not be started.
  int pid() const;
  // Sends `sig` to the child (nothing once it has been reaped).
  void signal(int sig);
  // Waits until standard output (or, with `onErr`, standard error) contains
  // `text`; fails with what arrived when the limit passes or the child ends.
  ::testing::AssertionResult wait_output(std::string_view text, std::chrono::milliseconds limit, bool onErr = false);
  // Waits until `done` holds for the standard output and error so far
  // (checked whenever more arrives); fails naming `what`, with what
  // arrived, when the limit passes or the child ends first.
  ::testing::AssertionResult wait_until(const std::function<bool(std::string_view out, std::string_view err)>& done,
                                        std::chrono::milliseconds limit, std::string_view what);
  // The output so far.
  std::string out() const;
  std::string err() const;
  // Waits for the child to end (killing it when the run's timeout passes)
  // and returns everything it printed with its exit status.
  RunResult wait();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace harlune::test
