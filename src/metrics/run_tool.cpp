/*
 * Finds, spawns and awaits one program, reducing every kind of failure to nullopt.
 */
#include "metrics/run_tool.hpp"

#include "base/child_process.hpp"
#include "base/look_path.hpp"

namespace harlune::metrics {

asio::awaitable<std::optional<std::string>> run_tool(Context ctx, std::string program, std::vector<std::string> args,
                                                     ToolOptions options) {
  if (ctx.done()) co_return std::nullopt;
  auto path = look_path(program, options.env);
  if (!path) co_return std::nullopt;

  proc::Streams streams;
  streams.out = proc::Stdio::Pipe;
  auto child = proc::spawn(ctx.executor(), *path, args, streams);
  if (!child) co_return std::nullopt;

  std::string output;
  proc::Sink keep = [&output, max = options.maxOutput](std::string_view piece) {
    // The piece that crosses the cap is cut: with max 10 and 8 bytes held, 5 more add only 2.
    if (output.size() < max) output.append(piece.substr(0, max - output.size()));
  };
  // Derived from ctx, so the caller's cancellation ends the wait as well as the timeout.
  Context limit = ctx.with_timeout(options.timeout);
  Error err = co_await child->wait(limit, keep, nullptr);
  if (err) co_return std::nullopt;
  co_return output;
}

}  // namespace harlune::metrics
