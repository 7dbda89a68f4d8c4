#include <unistd.h>

#include <iostream>
#include <string_view>

#include "base/child_process.hpp"
#include "base/look_path.hpp"
#include "install/executor.hpp"

namespace harlune::install {

namespace {

// Variables of the agent's environment that are for the agent alone: the
// account token. No program the installer runs needs it, and a downloaded
// install script or a background server must not be handed it.
constexpr std::string_view kAgentOnlyVariables[] = {"HARLUNE_TOKEN"};

// The buffers of the standard streams as the program started, before anyone
// could point std::cout elsewhere.
std::streambuf* const kStdoutBuf = std::cout.rdbuf();
std::streambuf* const kStderrBuf = std::cerr.rdbuf();

// The descriptor behind `stream` when it writes to the agent's own standard
// output or error, after flushing what the stream holds.
std::optional<int> standardStream(std::ostream& stream) {
  std::optional<int> fd;
  if (stream.rdbuf() == kStdoutBuf) fd = STDOUT_FILENO;
  if (stream.rdbuf() == kStderrBuf) fd = STDERR_FILENO;
  if (fd) stream.flush();
  return fd;
}

proc::Sink into(std::ostream& stream) {
  return [&stream](std::string_view piece) {
    stream.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    stream.flush();
  };
}

}  // namespace

Result<std::string> SystemExecutor::find(const std::vector<std::string>& argv) const {
  if (argv.empty()) return fail(Error::make("exec: no command"));
  return look_path(argv.front(), env_);
}

std::optional<std::string> SystemExecutor::LookPath(const std::string& name) {
  auto path = look_path(name, env_);
  if (!path) return std::nullopt;
  return *path;
}

asio::awaitable<Captured> SystemExecutor::Output(Context ctx, std::vector<std::string> argv) {
  Captured result;
  auto path = find(argv);
  if (!path) {
    result.Err = path.error();
    co_return result;
  }
  proc::Streams streams;
  streams.out = proc::Stdio::Pipe;
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto child = proc::spawn(ctx.executor(), *path, args, streams, kAgentOnlyVariables);
  if (!child) {
    result.Err = child.error();
    co_return result;
  }
  proc::Sink keep = [&result](std::string_view piece) { result.Text.append(piece); };
  result.Err = co_await child->wait(ctx, keep, nullptr);
  co_return result;
}

asio::awaitable<Error> SystemExecutor::Run(Context ctx, Step step, std::ostream& out, std::ostream& err) {
  auto path = find(step.Argv);
  if (!path) co_return path.error();
  const std::optional<int> outFd = standardStream(out);
  const std::optional<int> errFd = standardStream(err);
  proc::Streams streams;
  streams.in = proc::Stdio::Inherit;
  streams.out = outFd ? proc::Stdio::Inherit : proc::Stdio::Pipe;
  streams.err = errFd ? proc::Stdio::Inherit : proc::Stdio::Pipe;
  std::vector<std::string> args(step.Argv.begin() + 1, step.Argv.end());
  auto child = proc::spawn(ctx.executor(), *path, args, streams, kAgentOnlyVariables);
  if (!child) co_return child.error();
  proc::Sink outSink = outFd ? proc::Sink() : into(out);
  proc::Sink errSink = errFd ? proc::Sink() : into(err);
  co_return co_await child->wait(ctx, outSink, errSink);
}

asio::awaitable<Error> SystemExecutor::Start(Context ctx, std::vector<std::string> argv) {
  auto path = find(argv);
  if (!path) co_return path.error();
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  co_return proc::spawn_detached(ctx.executor(), *path, args, kAgentOnlyVariables);
}

}  // namespace harlune::install
