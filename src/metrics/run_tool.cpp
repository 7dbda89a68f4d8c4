#include "metrics/run_tool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>

#include "base/look_path.hpp"

namespace harlune::metrics {

namespace bp = boost::process::v2;

namespace {

// Waits for a killed process so it does not linger as a zombie. Should the
// loop shut down first, the process is let go without a blocking wait.
asio::awaitable<void> reap(bp::process proc) {
  struct Release {
    bp::process& proc;
    bool reaped = false;
    ~Release() {
      if (!reaped) (void)proc.detach();
    }
  } release{proc};
  co_await proc.async_wait(asio::as_tuple(asio::use_awaitable));
  release.reaped = true;
}

std::optional<bp::process> launch(asio::any_io_executor ex, const std::string& path,
                                  const std::vector<std::string>& args, asio::readable_pipe& out) {
  bp::default_process_launcher launcher;
  boost::system::error_code ec;
  try {
    auto proc = launcher(ex, ec, std::filesystem::path(path), args, bp::process_stdio{nullptr, out, nullptr});
    if (!ec) return std::optional<bp::process>(std::move(proc));
  } catch (...) {
    // Setting up the handle of a started process can throw (registering
    // it with the loop failed); the process then runs unwatched.
  }
  // No process object came back, but a child may exist: one whose exec
  // failed (it is exiting already) or one left unwatched by a throw. End it
  // and collect it here, or it would linger as a zombie.
  if (launcher.pid > 0) {
    ::kill(launcher.pid, SIGKILL);
    while (::waitpid(launcher.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<std::string>> run_tool(Context ctx, std::string program, std::vector<std::string> args,
                                                     ToolOptions options) {
  if (ctx.done()) co_return std::nullopt;
  auto path = look_path(program, options.env);
  if (!path) co_return std::nullopt;

  auto ex = ctx.executor();
  asio::readable_pipe out(ex);
  std::optional<bp::process> proc = launch(ex, *path, args, out);
  if (!proc) co_return std::nullopt;

  Context limit = ctx.with_timeout(options.timeout);
  std::string output;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await limit.run([&](auto tok) { return out.async_read_some(asio::buffer(buf), tok); });
    if (n > 0 && output.size() < options.maxOutput) output.append(buf, std::min(n, options.maxOutput - output.size()));
    if (ec) break;  // end of output, or the limit
  }
  boost::system::error_code closeErr;
  out.close(closeErr);

  if (!limit.done()) {
    auto [ec, status] = co_await limit.run([&](auto tok) { return proc->async_wait(tok); });
    if (!ec) co_return status == 0 ? std::optional<std::string>(std::move(output)) : std::nullopt;
  }
  boost::system::error_code ignored;
  proc->terminate(ignored);
  asio::co_spawn(ex, reap(std::move(*proc)), asio::detached);
  co_return std::nullopt;
}

}  // namespace harlune::metrics
