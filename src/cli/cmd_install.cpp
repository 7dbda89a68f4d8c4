// `harlune install [runner|model-family] [flags]`: its own flags, read
// before anything else of the entry; no configuration, no global flags.
#include <boost/asio/io_context.hpp>

#include <ostream>

#include "base/flags.hpp"
#include "base/run_loop.hpp"
#include "cli/commands.hpp"
#include "cli/new_installer.hpp"
#include "cli/usage.hpp"

namespace harlune::cli {

void registerInstallFlags(FlagSet& set, install::Options& options) {
  set.string_var(options.Model, "model", "model to download");
  set.string_var(options.Method, "method", "auto|script|brew|winget|docker");
  set.bool_var(options.Yes, "yes", "do not ask for confirmation");
  set.bool_var(options.Yes, "y", "do not ask for confirmation");
  set.bool_var(options.DryRun, "dry-run", "only print the plan");
}

int cmdInstall(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  install::Options options;
  FlagSet flags("install", err);
  registerInstallFlags(flags, options);
  flags.set_usage([&err] { err << UsageText(); });

  // Words and flags may be mixed: each word found ends one parse, and what
  // follows it is parsed again.
  std::vector<std::string> words;
  auto rest = flags.parse(args);
  while (rest && !rest->empty()) {
    words.push_back(rest->front());
    std::vector<std::string> tail(rest->begin() + 1, rest->end());
    rest = flags.parse(tail);
  }
  if (!rest) return rest.error().is(flag_help()) ? 0 : 2;
  if (words.size() > 1) {
    err << "error: expected at most one runner or model family, got: [";
    for (size_t i = 0; i < words.size(); ++i) err << (i ? " " : "") << words[i];
    err << "]\n";
    return 2;
  }
  if (words.size() == 1) options.Arg = words.front();

  asio::io_context io;
  install::Installer installer = newInstaller(out, err);
  return run_until_signal(io, [&](Context ctx) { return installer.Run(std::move(ctx), options); }, err);
}

}  // namespace harlune::cli
