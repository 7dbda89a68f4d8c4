#include "cli/no_model_hints.hpp"

#include <unistd.h>

#include <algorithm>
#include <ostream>

#include "cli/new_installer.hpp"
#include "install/detect_hardware.hpp"
#include "install/model_choice.hpp"
#include "modelapi/dialect_names.hpp"

namespace harlune::cli {

namespace {

// Every model of every provider.
std::size_t totalModels(const std::vector<discovery::Provider>& providers) {
  std::size_t n = 0;
  for (const auto& p : providers) n += p.Models.size();
  return n;
}

// `ollama pull` is named only when one of the servers is an Ollama.
asio::awaitable<void> noModelsHint(Context ctx, ui::UI& ui, const HintSeams& seams, bool ollama) {
  const install::Hardware hw = co_await seams.hardware(std::move(ctx));
  const std::string model = install::SuggestModel(hw).first;
  ui.Info("Your local model server has no models yet. Download one: harlune install --model " + model +
          (ollama ? "  (or `ollama pull " + model + "`)" : ""));
}

bool anyOllama(const std::vector<discovery::Provider>& providers) {
  return std::ranges::any_of(providers, [](const discovery::Provider& p) {
    return std::ranges::any_of(p.Dialects, [](const std::string& d) { return d == dialect::OllamaNative; });
  });
}

}  // namespace

HintSeams realHintSeams(std::ostream& out, std::ostream& err, std::shared_ptr<LineReader> lines) {
  HintSeams seams;
  // Standard output matters only when standard input is a terminal.
  seams.interactive = [] { return ui::IsTTY(STDIN_FILENO) && ui::IsTTY(STDOUT_FILENO); };
  seams.lines = std::move(lines);
  seams.out = &out;
  seams.hardware = install::DetectHardware;
  seams.installOllama = [&out, &err](Context ctx, std::shared_ptr<LineReader> lines) -> asio::awaitable<int> {
    install::Installer installer = newInstaller(out, err);
    installer.inr = std::move(lines);
    install::Options options;
    options.Arg = "ollama";
    co_return co_await installer.Run(std::move(ctx), options);
  };
  return seams;
}

asio::awaitable<void> hintNoModels(Context ctx, discovery::Manager& manager, const config::Config& cfg, ui::UI& ui,
                                   HintSeams seams) {
  if (!cfg.Providers.empty() || cfg.NoDiscover) co_return;
  discovery::ProviderList providers = manager.Providers();
  if (!providers->empty()) {
    if (totalModels(*providers) == 0) co_await noModelsHint(ctx, ui, seams, anyOllama(*providers));
    co_return;
  }

  ui.Info("No local model server found. Install one in a minute: harlune install ollama");
  ui.Info("  Without a native install: harlune install ollama --method docker  (see also `harlune install --help`)");
  if (cfg.JSON || !seams.interactive()) co_return;

  *seams.out << "Install Ollama now? [y/N] " << std::flush;
  auto answer = co_await seams.lines->read_line(ctx);
  // Only the very first character counts: "yes" and "Y" do, " y" does not.
  if (!answer || answer->empty() || ((*answer)[0] != 'y' && (*answer)[0] != 'Y')) co_return;

  const int code = co_await seams.installOllama(ctx, seams.lines);
  // An interrupted install has told the user so; start is about to stop.
  if (ctx.done()) co_return;
  if (code != 0) {
    ui.Info("Continuing without a local model; the tunnel will pick one up when it appears.");
    co_return;
  }
  // The new server is known before the tunnel starts.
  co_await manager.Scan(ctx);
}

}  // namespace harlune::cli
