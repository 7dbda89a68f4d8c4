// `harlune models`: one discovery pass, then the local model servers and
// their models, in the console's text form (no colour, every model listed)
// or as one JSON line.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <iosfwd>
#include <span>
#include <vector>

#include "base/context.hpp"
#include "config/config.hpp"
#include "discovery/manager.hpp"
#include "ui/ui.hpp"

namespace harlune::cli {

// Always 0: servers that cannot be reached only shorten the list.
asio::awaitable<int> cmdModels(Context ctx, discovery::Manager& manager, const config::Config& cfg, std::ostream& out);

// The console records of discovered providers, in the same order. Loaded
// models and the manual flag are not shown.
std::vector<ui::ProviderInfo> providerInfos(std::span<const discovery::Provider> providers);

}  // namespace harlune::cli
