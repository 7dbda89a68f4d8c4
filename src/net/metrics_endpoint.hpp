// A scrape endpoint: GET /metrics on a listener of its own, answered with
// the text a render function gives at that moment (Prometheus text format).
// Any other path gets 404, another method 405. Kept apart from any public
// listener, so what it tells stays where the operator chose to expose it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/listener.hpp"

namespace harlune::net {

inline constexpr std::string_view kMetricsPath = "/metrics";

// Binds the scrape listener at `address`:`port` (0: an ephemeral port), for
// a few connections at once: scrapers are few.
Result<std::unique_ptr<Listener>> open_metrics_listener(asio::any_io_executor executor, std::string address,
                                                        std::uint16_t port);

// Serves scrapes on `listener` until `ctx` ends. `render` runs on the loop,
// once per scrape.
asio::awaitable<void> serve_metrics(Context ctx, Listener& listener, std::function<std::string()> render);

}  // namespace harlune::net
