// Running an accepted plan: its steps one after another, then the wait for
// the runner's server (starting Ollama by hand when its install did not),
// then the model download for a runner that pulls models.
#include <optional>
#include <ostream>

#include "base/duration.hpp"
#include "install/catalogue.hpp"
#include "install/container_watch.hpp"
#include "install/installer.hpp"
#include "install/plan.hpp"
#include "install/runners.hpp"
#include "install/step_failure.hpp"
#include "install/tail_stream.hpp"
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

// How much of a docker step's error output is kept to quote in its error.
constexpr std::size_t kStepErrorTail = 8192;

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Whether the plan runs or starts the runner's container, which can then
// be watched while its server is awaited.
bool bringsUpContainer(const Plan& plan) {
  const std::string& name = plan.Runner->Container;
  if (name.empty()) return false;
  for (const Step& s : plan.Steps) {
    if (s.Argv.front() != "docker") continue;
    for (const std::string& arg : s.Argv) {
      if (arg == name) return true;
    }
  }
  return false;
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
                                           std::chrono::milliseconds limit, GoneCheck gone) {
  const auto deadline = now() + limit;
  for (;;) {
    if (co_await ready(ctx, base, path)) co_return true;
    if (ctx.done() || now() > deadline) co_return false;
    if (gone) {
      // Not behind &&: g++ 12 mishandles a co_await evaluated conditionally.
      bool stopped = co_await gone(ctx);
      if (stopped) co_return false;
    }
    if (!co_await sleep(ctx, poll())) co_return false;
  }
}

asio::awaitable<bool> Installer::fallbackStart(Context ctx, const Plan& plan, std::chrono::milliseconds limit) {
  // Where the install left a systemd unit, the service is what has to run:
  // a server started here would run as this user, with this user's model
  // store, and be gone after a reboot.
  if (const Env local = localEnv(); local.OllamaService) {
    const Step start = ollamaStartStep(local);
    *Out << "Starting the service: " << start.Text() << "\n" << std::flush;
    if (co_await Exec->Run(ctx, start, *Out, *Err)) co_return false;
    co_return co_await waitReady(ctx, plan.Base, plan.Runner->HealthPath, limit);
  }
  std::string program = Exec->LookPath("ollama").value_or(findOllama());
  if (program.empty()) co_return false;
  *Out << "Starting the server: " << program << " serve\n" << std::flush;
  std::vector<std::string> argv = {program, "serve"};
  if (co_await Exec->Start(ctx, std::move(argv))) co_return false;
  co_return co_await waitReady(ctx, plan.Base, plan.Runner->HealthPath, limit);
}

asio::awaitable<bool> Installer::containerGone(Context ctx, ContainerWatch& watch,
                                              std::chrono::steady_clock::time_point& next, Error& stopped) {
  if (now() < next) co_return false;
  next = now() + containerCheckEvery;
  stopped = co_await watch.Check(*Exec, std::move(ctx));
  co_return static_cast<bool>(stopped);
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
    // Docker's words on failure are kept to be quoted; other steps (an
    // install script asking for a password, a progress bar) keep the
    // terminal to themselves.
    std::optional<TailStream> said;
    if (s.Argv.front() == "docker") said.emplace(*Err, kStepErrorTail);
    if (Error e = co_await Exec->Run(ctx, s, out, said ? *said : *Err)) {
      if (ctx.done()) co_return ctx.cause();
      co_return StepFailed(s, e, said ? said->tail() : std::string_view());
    }
  }

  const std::chrono::milliseconds limit =
      ReadyTimeout != 0ms ? ReadyTimeout : (runner.PullsModels ? kReadyPulling : kReadyFetching);
  out << "\nWaiting for " << runner.Label << " at " << plan.Base << " ...\n" << std::flush;
  // A container that stops while it is awaited ends the wait at once.
  GoneCheck gone;
  ContainerWatch watch(runner.Container);
  Error stopped;
  auto nextCheck = now();
  if (bringsUpContainer(plan)) {
    gone = [&](Context c) { return containerGone(std::move(c), watch, nextCheck, stopped); };
  }
  if (!co_await waitReady(ctx, plan.Base, runner.HealthPath, limit, gone)) {
    if (ctx.done()) co_return ctx.cause();
    if (stopped) co_return stopped;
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
