// Running an accepted plan: its steps one after another, then the wait for
// the runner's server (starting Ollama by hand when its install did not),
// then the model download for a runner that pulls models.
#include <ostream>

#include "base/duration.hpp"
#include "install/catalogue.hpp"
#include "install/installer.hpp"
#include "install/plan.hpp"
#include "net/http_client.hpp"

namespace harlune::install {

namespace {

using namespace std::chrono_literals;

// How long a runner may take to answer after its steps, unless ReadyTimeout
// says otherwise: Ollama is up in seconds; a llama.cpp server first fetches
// its model.
constexpr std::chrono::milliseconds kReadyPulling = 30s;
constexpr std::chrono::milliseconds kReadyFetching = 30min;
constexpr std::chrono::milliseconds kPollDefault = 500ms;
constexpr std::size_t kProbeBodyBytes = 4096;

constexpr std::string_view kDockerHint =
    " (is the Docker daemon running? On Linux you may need to be in the docker group or use sudo)";

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::chrono::milliseconds Installer::poll() const { return PollEvery > 0ms ? PollEvery : kPollDefault; }

asio::awaitable<bool> Installer::ready(Context ctx, std::string base, std::string path) {
  net::HttpRequest request;
  request.url = trimSlashes(std::move(base)) + path;
  Context probe = ctx.with_timeout(probeTimeout);
  auto response = co_await HTTP->send(probe, std::move(request));
  if (!response) co_return false;
  (void)co_await response->read_all(probe, kProbeBodyBytes);
  const int status = response->status();
  response->close();
  co_return status == 200;
}

asio::awaitable<bool> Installer::waitReady(Context ctx, std::string base, std::string path,
                                           std::chrono::milliseconds limit) {
  const auto deadline = now() + limit;
  for (;;) {
    if (co_await ready(ctx, base, path)) co_return true;
    if (ctx.done() || now() > deadline) co_return false;
    if (!co_await sleep(ctx, poll())) co_return false;
  }
}

asio::awaitable<bool> Installer::fallbackStart(Context ctx, const Plan& plan, std::chrono::milliseconds limit) {
  std::string program = Exec->LookPath("ollama").value_or(findOllama());
  if (program.empty()) co_return false;
  *Out << "Starting the server: " << program << " serve\n" << std::flush;
  std::vector<std::string> argv = {program, "serve"};
  if (co_await Exec->Start(ctx, std::move(argv))) co_return false;
  co_return co_await waitReady(ctx, plan.Base, plan.Runner->HealthPath, limit);
}

asio::awaitable<Error> Installer::Execute(Context ctx, const Plan& plan) {
  std::ostream& out = *Out;
  const Runner& runner = *plan.Runner;
  const size_t n = plan.Steps.size();
  for (size_t i = 0; i < n; ++i) {
    const Step& s = plan.Steps[i];
    out << "\n[" << i + 1 << "/" << n << "] " << s.Title << "\n$ " << s.Text() << "\n" << std::flush;
    if (s.Detached) {
      // An Ollama installed during this run, or one off the search path,
      // is started from where it was found.
      std::vector<std::string> argv = s.Argv;
      if (argv.front() == "ollama" && !Exec->LookPath("ollama")) {
        if (std::string found = findOllama(); !found.empty()) argv.front() = found;
      }
      if (Error e = co_await Exec->Start(ctx, std::move(argv))) co_return wrap(e, s.Title);
      continue;
    }
    if (Error e = co_await Exec->Run(ctx, s, out, *Err)) {
      if (ctx.done()) co_return ctx.cause();
      const std::string_view hint = s.Argv.front() == "docker" ? kDockerHint : "";
      co_return Error::make(s.Title + " failed: " + e.message() + std::string(hint));
    }
  }

  const std::chrono::milliseconds limit =
      ReadyTimeout != 0ms ? ReadyTimeout : (runner.PullsModels ? kReadyPulling : kReadyFetching);
  out << "\nWaiting for " << runner.Label << " at " << plan.Base << " ...\n" << std::flush;
  if (!co_await waitReady(ctx, plan.Base, runner.HealthPath, limit)) {
    if (ctx.done()) co_return ctx.cause();
    bool started = false;
    if (runner.Executable == "ollama") started = co_await fallbackStart(ctx, plan, limit);
    if (!started) {
      if (ctx.done()) co_return ctx.cause();
      co_return Error::make(runner.Label + " did not become reachable at " + plan.Base + " within " +
                            format_duration(limit) + "; check it is running and try `harlune install` again");
    }
  }
  if (!runner.PullsModels) co_return Error();
  co_return co_await PullModel(ctx, plan.Base, plan.Model.Name);
}

}  // namespace harlune::install
