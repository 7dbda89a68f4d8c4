// The one way the installer looks up, runs and starts outside programs, so
// that its logic can be exercised without touching the machine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "install/step.hpp"

namespace harlune::install {

// What Output gives: the captured standard output, also when the program
// failed, and the failure.
struct Captured {
  std::string Text;
  Error Err;
};

// Argument lists are never empty; the first entry names the program.
class Executor {
 public:
  virtual ~Executor() = default;

  // The program's path when it is found on the search path.
  virtual std::optional<std::string> LookPath(const std::string& name) = 0;
  // Runs the program bound to `ctx` with standard input from the null
  // device, captures its standard output and discards its standard error.
  virtual asio::awaitable<Captured> Output(Context ctx, std::vector<std::string> argv) = 0;
  // Runs the step's Argv bound to `ctx` (killed when it ends) with the
  // agent's own standard input, its output and error to `out` and `err`, and
  // waits for it. A failure to start or a non-zero exit is the error.
  virtual asio::awaitable<Error> Run(Context ctx, Step step, std::ostream& out, std::ostream& err) = 0;
  // Starts the program in the background and lets it go: not bound to
  // `ctx`, not waited for, not stopped when the agent exits. Only a failure
  // to start is an error.
  virtual asio::awaitable<Error> Start(Context ctx, std::vector<std::string> argv) = 0;
};

// Real processes. Programs are looked up on the PATH that `env` reports
// (never in relative entries) and inherit the agent's environment, less its
// token (HARLUNE_TOKEN). A program whose context ends is killed with every
// process it started.
class SystemExecutor : public Executor {
 public:
  SystemExecutor() = default;
  explicit SystemExecutor(EnvLookup env) : env_(std::move(env)) {}

  std::optional<std::string> LookPath(const std::string& name) override;
  asio::awaitable<Captured> Output(Context ctx, std::vector<std::string> argv) override;
  // An output stream that is the agent's own standard output or error is
  // handed to the program as it is, so it sees the terminal; any other
  // stream receives what the program writes, through a pipe.
  asio::awaitable<Error> Run(Context ctx, Step step, std::ostream& out, std::ostream& err) override;
  // The program runs in a process group of its own with its standard
  // streams on the null device, and is not a child of the agent.
  asio::awaitable<Error> Start(Context ctx, std::vector<std::string> argv) override;

 private:
  Result<std::string> find(const std::vector<std::string>& argv) const;
  EnvLookup env_ = process_env;
};

}  // namespace harlune::install
