#include "net/metrics_endpoint.hpp"

#include "base/prometheus_text.hpp"
#include "net/http_server.hpp"

namespace harlune::net {

namespace {

// Scrapers are a handful of programs; more connections than this are
// closed at accept, so the endpoint cannot be used to hold descriptors.
constexpr std::size_t kMaxScrapeConnections = 16;

asio::awaitable<void> answerScrape(HttpExchange& ex, const std::function<std::string()>& render) {
  const ServerRequest& request = ex.request();
  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  HeaderList headers{{"Content-Type", "text/plain; charset=utf-8"}};
  if (path != kMetricsPath) {
    co_await ex.respond(ex.context(), 404, headers, "not found\n");
    co_return;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    headers.emplace_back("Allow", "GET, HEAD");
    co_await ex.respond(ex.context(), 405, headers, "method not allowed\n");
    co_return;
  }
  HeaderList ok{{"Content-Type", std::string(prom::kContentType)}, {"Cache-Control", "no-store"}};
  co_await ex.respond(ex.context(), 200, ok, render());
}

}  // namespace

Result<std::unique_ptr<Listener>> open_metrics_listener(asio::any_io_executor executor, std::string address,
                                                        std::uint16_t port) {
  ListenOptions options;
  options.address = std::move(address);
  options.port = port;
  options.maxConnections = kMaxScrapeConnections;
  return Listener::open(std::move(executor), std::move(options));
}

asio::awaitable<void> serve_metrics(Context ctx, Listener& listener, std::function<std::string()> render) {
  HttpServerOptions options;
  options.headTimeout = std::chrono::seconds(10);
  options.idleTimeout = std::chrono::seconds(30);
  options.maxHeadBytes = 16 * 1024;
  options.maxBodyBytes = 64 * 1024;  // a scrape has no body; a small one is read and dropped
  auto shared = std::make_shared<std::function<std::string()>>(std::move(render));
  // Made before the co_await: g++ 12 mishandles a lambda temporary that
  // lives inside a co_await expression.
  std::function<asio::awaitable<void>(Context, Stream, PeerAddress)> serve =
      [options, shared](Context c, Stream stream, PeerAddress peer) {
        return serve_http(std::move(c), std::move(stream), std::move(peer), options,
                          [shared](HttpExchange& ex) { return answerScrape(ex, *shared); });
      };
  co_await listener.run(ctx, std::move(serve));
}

}  // namespace harlune::net
