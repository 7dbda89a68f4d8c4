/*
 * Prints what one discovery pass found: the scan has to finish before the manager's list is read,
 * converted and handed to the console.
 */
#include "cli/cmd_models.hpp"

#include "cli/commands.hpp"

namespace harlune::cli {

std::vector<ui::ProviderInfo> providerInfos(std::span<const discovery::Provider> providers) {
  std::vector<ui::ProviderInfo> infos;
  infos.reserve(providers.size());
  for (const auto& p : providers) {
    // Filled by position, so the order here must follow the field order of ui::ProviderInfo, or
    // values land in the wrong fields.
    infos.push_back(ui::ProviderInfo{p.ID, p.Label, p.BaseURL, p.Dialects, p.Models});
  }
  return infos;
}

asio::awaitable<int> cmdModels(Context ctx, discovery::Manager& manager, const config::Config& cfg,
                               std::ostream& out) {
  co_await manager.Scan(ctx);
  auto console = ui::New(out, cfg.JSON, /*color=*/false, /*verbose=*/true);
  discovery::ProviderList providers = manager.Providers();
  console->Providers(providerInfos(*providers));
  co_return 0;
}

asio::awaitable<int> runModels(Invocation& in) { co_return co_await cmdModels(in.ctx, in.manager, in.cfg, in.out); }

}  // namespace harlune::cli
