// Runs a program as a child process (no shell) with a given environment and
// collects its standard output, standard error and exit status separately.
// Standard input is /dev/null, so a program that would prompt sees end of
// input instead of waiting.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace harlune::test {

struct RunOptions {
  std::vector<std::string> env;  // "NAME=value" entries: the child's whole environment
  std::string cwd;               // working directory; empty keeps the current one
  // A hung child is killed after this long and reported as timed out.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

struct RunResult {
  int exitCode = -1;  // -1 when the child did not exit normally
  int signal = 0;     // the signal that ended it, if any
  bool timedOut = false;
  std::string out;
  std::string err;
  std::string spawnError;  // why the child could not be started
};

RunResult run_binary(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace harlune::test
