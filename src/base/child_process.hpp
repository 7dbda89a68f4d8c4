// Outside programs as child processes on the event loop (Boost.Process v2;
// exits are noticed through SIGCHLD). One place starts, watches, kills and
// reaps children, so no caller leaves a zombie or a stray process behind.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace harlune::proc {

// Where one standard stream of a child goes.
enum class Stdio {
  Inherit,  // the agent's own stream
  Null,     // the null device
  Pipe,     // a pipe read by Child::wait (output streams only)
};

struct Streams {
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
};

// Receives each piece of a piped output stream as it arrives.
using Sink = std::function<void(std::string_view)>;

// Kind payload of a program that ran and failed: its exit status, or the
// signal that ended it.
struct ExitKind {
  int status = 0;  // the exit status; 0 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0
};

// A started child process. Moving it keeps the process; destroying one that
// has not been waited for to the end kills it and every process it started
// (SIGKILL, see kill_tree) and reaps it in the background, so the loop never
// blocks on a process that is slow to die.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  int pid() const;

  // Waits for the program to exit while passing its piped streams to the
  // sinks (a null sink drops that stream). Output still in the pipes when it
  // exits is passed on too, but a process it left behind that holds a pipe
  // open is not waited for. Gives no error for exit status 0; otherwise
  // "exit status N" or "signal: <name>", of kind ExitKind. When `ctx` ends
  // first the program and every process it started are killed, the program
  // is reaped in the background, and the result is ctx's cause.
  asio::awaitable<Error> wait(Context ctx, Sink out, Sink err);

  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the program at `path` (no search-path lookup here) with `args`.
// argv[0] is the path. It inherits the agent's environment less the
// variables named in `hiddenEnv`. Errors: "fork/exec <path>: <reason>".
Result<Child> spawn(asio::any_io_executor executor, const std::string& path, const std::vector<std::string>& args,
                    Streams streams, std::span<const std::string_view> hiddenEnv = {});

// Starts a long-running program that is let go at once: it runs in a process
// group of its own (an interrupt typed at the terminal does not reach it),
// its standard streams are on the null device, and it is not a child of this
// process (started through an intermediate process that exits right away),
// so it never lingers as a zombie here and outlives the agent. Its
// environment is the agent's less the variables named in `hiddenEnv`. Only a
// failure to start is an error. Returns once the program was exec'd.
Error spawn_detached(asio::any_io_executor executor, const std::string& path, const std::vector<std::string>& args,
                     std::span<const std::string_view> hiddenEnv = {});

}  // namespace harlune::proc
