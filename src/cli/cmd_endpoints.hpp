// `harlune endpoints`: the workspace's endpoints for a logged-in machine, as
// an aligned table or as one JSON object.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <iosfwd>
#include <span>

#include "base/context.hpp"
#include "config/config.hpp"
#include "endpoints/endpoint.hpp"

namespace harlune::cli {

// 0 when the listing was printed; 1 without a token or when it failed, with
// one line on `err`.
asio::awaitable<int> cmdEndpoints(Context ctx, const config::Config& cfg, std::ostream& out, std::ostream& err);

// The table: NAME, SLUG (" (default)" after the default's), URL and
// MACHINES ("<online>/<total> online", " [disabled]" for a disabled one),
// then the plan's use when it has limits, and how to serve one.
void renderEndpoints(std::ostream& out, std::span<const endpoints::Endpoint> list, const endpoints::Limits& limits);

}  // namespace harlune::cli
