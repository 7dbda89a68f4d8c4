// The commands of the command line and what run hands to each.
//
// install, login and logout take what they need directly. start, status,
// models and endpoints run on the event loop after the configuration is
// resolved; each has a run* adapter that takes one Invocation and picks its
// own arguments, so run's dispatch table stays the same as commands land.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/flags.hpp"
#include "config/config.hpp"
#include "discovery/manager.hpp"
#include "install/installer.hpp"
#include "ui/ui.hpp"

namespace harlune::cli {

// What run has built by the time a resolved command is dispatched.
struct Invocation {
  Context ctx;  // ends on the first SIGINT or SIGTERM
  const config::Config& cfg;
  ui::UI& ui;  // console output; only start reports through it
  const std::string& configPath;
  std::ostream& out;
  std::ostream& err;
  // Built from cfg; start, status and models scan with it.
  discovery::Manager& manager;
};

asio::awaitable<int> runStart(Invocation& in);
asio::awaitable<int> runStatus(Invocation& in);
asio::awaitable<int> runModels(Invocation& in);
asio::awaitable<int> runEndpoints(Invocation& in);

// Run before any machine id is made and before resolution.
int cmdLogin(const config::Flags& flags, const config::File& file, const std::string& configPath, std::ostream& out,
             std::ostream& err);
int cmdLogout(const config::File& file, const std::string& configPath, std::ostream& out, std::ostream& err);

// Run before the global flags are parsed: `args` are the words after "install".
// Its flags, bound to the fields of `options`, are those registerInstallFlags
// defines.
void registerInstallFlags(FlagSet& set, install::Options& options);
int cmdInstall(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Prints "error: <command> is not available yet"; returns 1.
int notAvailable(std::string_view command, std::ostream& err);

}  // namespace harlune::cli
