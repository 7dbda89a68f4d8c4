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
#include <string>

#include "base/context.hpp"
#include "base/env.hpp"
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
  std::ostream* Out = nullptr;               // plan, prompts, progress, the steps' output
  std::ostream* Err = nullptr;               // error lines, the steps' error output
  bool TTY = false;                          // interactive: prompts allowed, the download bar drawn
  std::chrono::milliseconds ReadyTimeout{0};  // how long the runner may take to answer; 0: the default
  std::chrono::milliseconds PollEvery{0};     // pause between readiness probes; <= 0: 500 ms

  // The probe of local tools for the step builders: which programs are on
  // the search path and, with Docker present, whether it has an NVIDIA
  // runtime and which containers exist. Failing Docker commands leave those
  // at their defaults and are not reported.
  asio::awaitable<Env> env(Context ctx);

  // The first place outside the search path where an Ollama is installed,
  // for HostOS; empty when there is none.
  std::string findOllama() const;

  // The environment lookup in use: Getenv, or the process environment.
  EnvLookup getenv() const;
};

}  // namespace harlune::install
