// The entry: command word, global flags, configuration, machine id,
// resolution, console output, signals, dispatch. Each step that ends the run
// returns its exit code at once: 0 success, 1 the command's work failed,
// 2 a usage error.
#include "cli/run.hpp"

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/flags.hpp"
#include "base/run_loop.hpp"
#include "base/text.hpp"
#include "cli/commands.hpp"
#include "cli/global_flags.hpp"
#include "cli/provider_check.hpp"
#include "cli/update.hpp"
#include "cli/usage.hpp"
#include "config/config.hpp"
#include "discovery/entry_options.hpp"
#include "discovery/manager.hpp"
#include "ui/ui.hpp"

#include <boost/asio/io_context.hpp>

#include <span>
#include <sstream>
#include <unistd.h>

namespace harlune::cli {

namespace {

using ResolvedCommand = asio::awaitable<int> (*)(Invocation&);

struct ResolvedEntry {
  std::string_view word;
  ResolvedCommand command;
};

// Commands dispatched after resolution, on the event loop.
constexpr ResolvedEntry kResolvedCommands[] = {
    {"start", runStart},
    {"status", runStatus},
    {"models", runModels},
    {"endpoints", runEndpoints},
};

// Commands that work on the configuration file as it is, dispatched before
// resolution.
constexpr std::string_view kFileCommands[] = {"login", "logout", "update"};

// Words that go through flag parsing and configuration loading.
bool isKnownCommand(std::string_view word) {
  for (const ResolvedEntry& e : kResolvedCommands) {
    if (e.word == word) return true;
  }
  for (std::string_view w : kFileCommands) {
    if (w == word) return true;
  }
  return false;
}

ResolvedCommand resolvedCommand(std::string_view word) {
  for (const ResolvedEntry& e : kResolvedCommands) {
    if (e.word == word) return e.command;
  }
  return nullptr;
}

}  // namespace

completion::CommandLine DescribeCommandLine() {
  std::ostringstream unused;
  config::Flags flags;
  FlagSet global("start", unused);
  registerGlobalFlags(global, flags);
  install::Options options;
  FlagSet install("install", unused);
  registerInstallFlags(install, options);

  completion::CommandLine line;
  line.Program = "harlune";
  line.Flags = global.list();
  line.Flags.push_back(FlagInfo{"version", false, "print the version"});
  for (const ResolvedEntry& e : kResolvedCommands) line.Commands.push_back({std::string(e.word), global.list()});
  for (std::string_view word : kFileCommands) line.Commands.push_back({std::string(word), global.list()});
  line.Commands.push_back({"install", install.list()});
  line.Commands.push_back({"help", {}});
  line.Commands.push_back({"version", {}});
  return line;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Command word: the first argument unless it looks like a flag, so that
  // "harlune --json" means "harlune start --json". "" is a word.
  std::string_view word = "start";
  std::span<const std::string> rest(args);
  if (!args.empty() && !args[0].starts_with("-")) {
    word = args[0];
    rest = rest.subspan(1);
  }

  // Commands that need neither flags nor configuration.
  if (word == "help") {
    out << UsageText();
    return 0;
  }
  if (word == "install") return cmdInstall(rest, out, err);
  if (word == "version" || (!args.empty() && args[0] == "--version")) {
    out << VersionLine();
    return 0;
  }
  if (!isKnownCommand(word)) {
    err << "unknown command " << text::quote(word) << "\n\n" << UsageText();
    return 2;
  }

  // Global flags. Words after the first non-flag are ignored.
  config::Flags flags;
  FlagSet flagSet(std::string(word), err);
  registerGlobalFlags(flagSet, flags);
  flagSet.set_usage([&err] { err << UsageText(); });
  if (auto parsed = flagSet.parse(rest); !parsed) {
    return parsed.error().is(flag_help()) ? 0 : 2;
  }

  // The dialect is checked as given on the command line only; Resolve
  // lower-cases it, and values from elsewhere are taken as they are.
  if (!flags.Dialect.empty() && !dialectNorm(flags.Dialect)) {
    err << "unknown dialect " << text::quote(flags.Dialect) << " (use openai, anthropic, gemini or ollama)\n";
    return 2;
  }

  // Provider check: the discovery subsystem's rules for --provider values.
  if (auto code = checkProviderFlags(flags, err)) return *code;

  const EnvLookup env = process_env;
  const std::string configPath = config::Path(env);
  auto loaded = config::Load(configPath);
  if (!loaded) {
    err << "error: " << loaded.error().message() << "\n";
    return 1;
  }
  config::File file = std::move(*loaded);

  // Commands that work on the file as it is, without a machine id.
  if (word == "login") return cmdLogin(flags, file, configPath, out, err);
  if (word == "logout") return cmdLogout(file, configPath, out, err);
  if (word == "update") return cmdUpdate(err);

  if (Error saveErr = config::EnsureMachineID(configPath, file)) {
    err << "warning: cannot persist machine id: " << saveErr.message() << "\n";
  }

  const config::Config cfg = config::Resolve(flags, env, file);
  for (const std::string& notice : cfg.Notices) err << "notice: " << notice << "\n";

  const bool color = !cfg.JSON && ui::ColorEnabled(STDOUT_FILENO);
  std::unique_ptr<ui::UI> console = ui::New(out, cfg.JSON, color, cfg.Verbose);

  asio::io_context io;
  SignalContext signals(io.get_executor());

  auto manager = discovery::NewManager(io.get_executor(), discovery::OptionsFromConfig(cfg, env));

  Invocation invocation{signals.context(), cfg, *console, configPath, out, err, *manager};
  return run_on_loop(io, resolvedCommand(word)(invocation), err);
}

}  // namespace harlune::cli
