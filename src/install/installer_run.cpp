// The whole install command once its flags are parsed: resolve what to
// install, size the model, probe the runner, show the plan, ask, execute,
// and report the outcome as an exit code. Nothing on the machine changes
// before the confirmation (or --yes): everything before it only reads.
#include <csignal>
#include <cstdio>
#include <ostream>

#include "base/child_process.hpp"
#include "base/text.hpp"
#include "install/catalogue.hpp"
#include "install/installer.hpp"
#include "install/model_choice.hpp"
#include "install/plan.hpp"
#include "net/http_client.hpp"

namespace harlune::install {

namespace {

constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 130;

std::string sizeText(double sizeGB) {
  if (sizeGB <= 0) return "download size unknown";
  char buf[64];
  std::snprintf(buf, sizeof buf, "~%.1f GB download", sizeGB);
  return buf;
}

}  // namespace

void Installer::printPlan(const Plan& plan, const install::Hardware& hw) {
  std::ostream& out = *Out;
  const Runner& runner = *plan.Runner;
  out << "Runner   " << runner.Label << " - " << runner.Homepage << "\n";
  out << "Status   " << plan.Status << "\n";
  if (!plan.Steps.empty() && plan.Method != install::Method::Auto) out << "Method   " << MethodName(plan.Method) << "\n";
  out << "Machine  " << hw.Describe() << "\n";
  out << "Model    " << plan.Model.Name << " (" << sizeText(plan.Model.SizeGB) << "; " << plan.Model.Reason << ")\n";
  if (!plan.KeptModel.empty()) out << "Note     " << plan.KeptModel << "\n";
  if (plan.Steps.empty() && !plan.PullsModels) {
    out << "\nNothing to do.\n";
    return;
  }
  out << "\nSteps:\n";
  size_t n = 0;
  for (const Step& s : plan.Steps) {
    out << "  " << ++n << ". " << s.Title << "\n";
    out << "       $ " << s.Text() << "\n";
    if (s.Sudo) out << "       note: this script uses sudo and may ask for your password\n";
    for (const std::string& url : s.URLs) out << "       downloads from " << url << "\n";
  }
  ++n;
  if (plan.PullsModels) {
    out << "  " << n << ". Download the model into Ollama\n       POST " << plan.Base << "/api/pull {\"model\":"
        << text::quote(plan.Model.Name) << "}  (same as `ollama pull " << plan.Model.Name << "`)\n";
  } else if (!runner.HealthPath.empty()) {
    out << "  " << n
        << ". Wait for the server (the model downloads on first start; follow it with `docker logs -f "
        << runner.Container << "`)\n";
  }
}

void Installer::fillDefaults(asio::any_io_executor executor) {
  if (!HTTP) HTTP = std::make_shared<net::HttpClient>(executor, net::HttpOptions{});
  if (!Getenv) Getenv = process_env;
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  if (!sleep) {
    sleep = [](Context ctx, std::chrono::milliseconds d) -> asio::awaitable<bool> { co_return co_await ctx.sleep(d); };
  }
  if (!In) In = text_input("");
}

asio::awaitable<int> Installer::Run(Context ctx, Options options) {
  fillDefaults(ctx.executor());
  std::ostream& out = *Out;
  std::ostream& err = *Err;
  auto failed = [&err](const Error& e, int code) {
    err << "error: " << e.message() << "\n";
    return code;
  };
  // An interrupt at any point ends the run the same way; before the
  // execution nothing has been changed.
  auto cancelled = [&err] {
    err << "\nCancelled.\n";
    return kExitCancelled;
  };

  std::string arg = options.Arg;
  if (arg.empty() && options.Model.empty() && options.Method.empty() && !options.Yes && !options.DryRun) {
    if (!TTY) {
      err << "No runner given. Pick one:\n";
      PrintOptions(err);
      co_return kExitUsage;
    }
    auto picked = co_await pick(ctx);
    if (ctx.done()) co_return cancelled();
    if (!picked) co_return kExitFailed;
    arg = *picked;
  }

  auto resolved = Resolve(arg);
  if (!resolved) co_return failed(resolved.error(), kExitUsage);
  const Runner& runner = *resolved->runner;
  auto method = ParseMethod(options.Method);
  if (!method) co_return failed(method.error(), kExitUsage);

  const install::Hardware hw = co_await Hardware(ctx);
  if (ctx.done()) co_return cancelled();
  const ModelChoice choice = SelectModel(runner, resolved->family, hw, options.Model);
  if (choice.Name.empty()) {
    err << "error: no model available for this runner; pass --model\n";
    co_return kExitUsage;
  }

  const Env probe = co_await env(ctx);
  const std::string base = baseOf ? baseOf(runner) : runner.Base(Getenv);
  const bool running = co_await ready(ctx, base, runner.HealthPath);
  if (ctx.done()) co_return cancelled();
  const bool installed = !runner.Executable.empty() &&
                         (Exec->LookPath(runner.Executable) || (runner.Executable == "ollama" && !findOllama().empty()));

  auto plan = BuildPlan(probe, runner, *method, choice, running, installed, base);
  if (!plan) co_return failed(plan.error(), kExitFailed);
  // A model asked for by name that the runner will not serve is a request
  // this run cannot fulfil; the catalogue's choice is only a suggestion.
  if (!options.Model.empty() && !plan->KeptModel.empty()) co_return failed(Error::make(plan->KeptModel), kExitFailed);
  printPlan(*plan, hw);

  if (options.DryRun) {
    out << "\n(dry run: nothing was executed)\n";
    co_return kExitOK;
  }
  if ((!plan->Steps.empty() || plan->PullsModels) && !options.Yes) {
    if (!TTY) {
      err << "error: not an interactive terminal; re-run with --yes to run the steps above\n";
      co_return kExitFailed;
    }
    const bool yes = co_await Confirm(ctx, "\nRun these steps?");
    if (ctx.done()) co_return cancelled();
    if (!yes) {
      out << "Cancelled. Nothing was changed.\n";
      co_return kExitFailed;
    }
  }

  Error result = co_await Execute(ctx, *plan);
  if (result) {
    // Ctrl-C at the terminal reaches the step too, which may die of it
    // before this program has seen the same signal: that is the user's
    // stop as well, not the step's failure.
    const auto* exit = result.as<proc::ExitKind>();
    const bool interrupted = exit && exit->signal == SIGINT;
    if (is_canceled(result) || ctx.done() || interrupted) co_return cancelled();
    co_return failed(result, kExitFailed);
  }
  // A runner that keeps its own model is ready, not the model chosen here.
  const std::string& readyName = plan->KeptModel.empty() ? plan->Model.Name : runner.Label;
  out << "\nDone. " << readyName << " is ready on " << plan->Base
      << ".\nRun `harlune` to share it (the tunnel will pick it up).\n";
  co_return kExitOK;
}

}  // namespace harlune::install
