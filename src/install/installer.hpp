// The installer: one record that carries its view of the machine, its
// streams, its HTTP client, its time settings and the Executor through which
// every outside program is looked up, run or started. Every operation of the
// installer is a method of it, so its logic runs against fakes as well as
// against the real machine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/input.hpp"
#include "install/executor.hpp"
#include "install/hardware.hpp"
#include "install/step.hpp"

namespace harlune::net {
class HttpClient;
}

namespace harlune::install {

// The parsed command line of the install command.
struct Options {
  std::string Arg;     // runner or model family key, or empty
  std::string Model;   // --model: instead of the catalogue's choice
  std::string Method;  // --method, not yet parsed
  bool Yes = false;    // --yes / -y: run the steps without asking
  bool DryRun = false; // --dry-run: only print the plan
};

struct Plan;
struct Runner;
struct ContainerWatch;

// How long one Docker probe (`docker info`, `docker ps -a`) may take: the CLI
// waits without end for a hung daemon or an unreachable DOCKER_HOST, and
// install must still get to its plan. A probe that runs out of time counts as
// a failed one.
inline constexpr std::chrono::seconds kDockerProbeTimeout{10};

// The hardware probe DetectHardware (detect_hardware.hpp) is the real one.
using HardwareProbe = std::function<asio::awaitable<install::Hardware>(Context)>;

struct Installer {
  std::shared_ptr<Executor> Exec;            // required
  std::shared_ptr<net::HttpClient> HTTP;     // empty: Run makes one without an overall time limit
  EnvLookup Getenv;                          // empty: Run reads the process environment
  std::string HostOS;                        // "linux", "darwin", "windows" or another lower-case name
  std::string Home;                          // the user's home directory
  bool Root = false;                         // running as the administrative user
  HardwareProbe Hardware;                    // required
  std::shared_ptr<InputReader> In;           // answers to prompts; empty: no input
  std::ostream* Out = nullptr;               // plan, prompts, progress, the steps' output (required)
  std::ostream* Err = nullptr;               // error lines, the steps' error output (required)
  bool TTY = false;                          // interactive: prompts allowed, the download bar drawn
  std::chrono::milliseconds ReadyTimeout{0};  // how long the runner may take to answer; 0: the default
  std::chrono::milliseconds PollEvery{0};     // pause between readiness probes; <= 0: 500 ms

  // Replaceable for tests: the clock and the pause of the readiness wait,
  // and the time limits of one readiness probe and of the model list.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<asio::awaitable<bool>(Context, std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds probeTimeout{2000};
  std::chrono::milliseconds tagsTimeout{5000};
  // The time limit of each Docker probe before the plan (see env).
  std::chrono::milliseconds dockerProbeTimeout{kDockerProbeTimeout};
  // How often a runner's container is asked whether it still runs while
  // its server is awaited.
  std::chrono::milliseconds containerCheckEvery{5000};
  // Replaceable for tests: whether a path exists (any kind of entry); empty
  // asks the file system.
  std::function<bool(const std::string&)> pathExists;
  // Replaceable for tests: the runner's local base URL; empty asks the
  // runner (Runner.Base with the environment lookup).
  std::function<std::string(const Runner&)> baseOf;

  // Made on the first prompt over In and kept, so that input typed ahead
  // is not lost between prompts. A caller that read answers from the same
  // input before (start's install offer) hands its reader in here.
  std::shared_ptr<LineReader> inr;

  // The whole install command: resolve, size, probe, plan, ask, execute.
  // The exit code: 0 done (or a dry run), 1 the work failed or was
  // declined, 2 a usage mistake, 130 interrupted (ctx ended).
  asio::awaitable<int> Run(Context ctx, Options options);

  // The runner picker: the chosen runner's key, or nullopt after an invalid
  // choice (reported) or when ctx ended.
  asio::awaitable<std::optional<std::string>> pick(Context ctx);
  // The plan listing, values aligned at column 10.
  void printPlan(const Plan& plan, const install::Hardware& hw);
  // "<question> [y/N] ": true only for "y" or "yes" in any case.
  asio::awaitable<bool> Confirm(Context ctx, std::string_view question);
  // One line of input without surrounding blanks; the cause of ctx when it ends first.
  asio::awaitable<Result<std::string>> readLine(Context ctx);

  // Runs the plan's steps, waits for the runner and downloads the model.
  // On cancellation: ctx's own cause.
  asio::awaitable<Error> Execute(Context ctx, const Plan& plan);
  // One readiness probe: GET base + path answered 200.
  asio::awaitable<bool> ready(Context ctx, std::string base, std::string path);
  // Asked between readiness probes: true when the server will not come up,
  // which ends the wait at once.
  using GoneCheck = std::function<asio::awaitable<bool>(Context)>;
  // Probes until ready, until `limit` has passed, until ctx ends or until
  // `gone` (when given) says the server has gone.
  asio::awaitable<bool> waitReady(Context ctx, std::string base, std::string path, std::chrono::milliseconds limit,
                                  GoneCheck gone = {});
  // The pause between probes.
  std::chrono::milliseconds poll() const;
  // Between probes, at most every containerCheckEvery: whether `watch`'s
  // container has stopped, with the error that says so in `stopped`.
  asio::awaitable<bool> containerGone(Context ctx, ContainerWatch& watch, std::chrono::steady_clock::time_point& next,
                                      Error& stopped);
  // Starts the Ollama service, or "ollama serve", by hand and waits for it.
  asio::awaitable<bool> fallbackStart(Context ctx, const Plan& plan, std::chrono::milliseconds limit);

  // Makes sure Ollama at `base` has `model`, pulling it with progress.
  asio::awaitable<Error> PullModel(Context ctx, std::string base, std::string model);
  // Whether Ollama lists `model` (or model:latest); every failure is false.
  asio::awaitable<bool> hasModel(Context ctx, std::string base, std::string model);

  // The probe of local tools for the step builders: which programs are on
  // the search path and, with Docker present, whether it has an NVIDIA
  // runtime and which containers exist. Failing Docker commands leave those
  // at their defaults and are not reported.
  asio::awaitable<Env> env(Context ctx);
  // The part of env that asks no program: the system, the user, the search
  // path and the Ollama service.
  Env localEnv() const;
  // pathExists, or the file system's answer.
  bool exists(const std::string& path) const;

  // The first place outside the search path where an Ollama is installed,
  // for HostOS; empty when there is none.
  std::string findOllama() const;

  // The environment lookup in use: Getenv, or the process environment.
  EnvLookup getenv() const;

  // Fills what was left empty: an HTTP client without an overall time
  // limit, the process environment, the real clock and pause, no input.
  void fillDefaults(asio::any_io_executor executor);
};

// The help listing of runners, model shortcuts and examples.
void PrintOptions(std::ostream& w);

}  // namespace harlune::install
