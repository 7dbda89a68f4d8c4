#include "cli/cmd_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <memory>
#include <unistd.h>

#include "base/build_info.hpp"
#include "base/path.hpp"
#include "base/wait_group.hpp"
#include "cli/commands.hpp"
#include "cli/no_model_hints.hpp"
#include "cli/saved_endpoint.hpp"
#include "net/listen_address.hpp"
#include "net/metrics_endpoint.hpp"
#include "tunnel/errors.hpp"
#include "tunnel/state.hpp"

namespace harlune::cli {

namespace {

// How often the background discovery looks for servers that came or went.
constexpr std::chrono::seconds kRescanInterval{30};

asio::awaitable<void> rescanUntilDone(Context ctx, discovery::Manager& manager, WaitGroup::Hold) {
  co_await manager.Run(ctx, kRescanInterval);
}

asio::awaitable<void> serveMetricsUntilDone(Context ctx, net::Listener& listener, tunnel::Client& client,
                                            WaitGroup::Hold) {
  co_await net::serve_metrics(ctx, listener, [&client] { return client.ScrapeText(); });
}

}  // namespace

bool startInteractive(bool json, const std::function<bool(int fd)>& isTTY) {
  return !json && isTTY(STDIN_FILENO) && isTTY(STDOUT_FILENO);
}

std::string anonStatePath(const EnvLookup& env) { return path::join({config::Dir(env), tunnel::kAnonStateFile}); }

void fillClient(tunnel::Client& client, const config::Config& cfg, discovery::Manager& manager, ui::UI& ui,
                const std::string& configPath, const std::string& statePath, const StartStreams& streams) {
  client.Cfg = cfg;
  client.Version = build::Version;
  client.Discovery = &manager;
  client.UI = &ui;
  client.StatePath = statePath;
  client.Interactive = streams.interactive;
  client.Lines = streams.lines;
  client.Out = streams.out;
  client.RememberEndpoint = rememberEndpoint(configPath, ui);
  client.ForgetEndpoint = forgetEndpoint(configPath, ui);
}

int reportRunEnd(const Error& err, const Context& ctx, ui::UI& ui) {
  if (err) {
    const auto* fatal = err.as<tunnel::FatalError>();
    ui.Error(fatal ? fatal->Message : err.message());
    return 1;
  }
  // Without a signal the run ended because the anonymous session expired,
  // which the client has already told the user.
  if (ctx.done()) ui.Bye();
  return 0;
}

Result<std::unique_ptr<net::Listener>> openMetricsListener(asio::any_io_executor executor, std::string_view listen) {
  auto address = net::ParseListenAddress(listen, kDefaultMetricsAddress);
  if (!address) return fail(wrap(address.error(), "--metrics-listen"));
  auto listener = net::open_metrics_listener(std::move(executor), address->Address, address->Port);
  if (!listener) return fail(wrap(listener.error(), "--metrics-listen"));
  return listener;
}

asio::awaitable<int> cmdStart(Context ctx, discovery::Manager& manager, const config::Config& cfg, ui::UI& ui,
                              const std::string& configPath, StartStreams streams) {
  // Bound before anything else, so a mistyped or taken address stops the
  // run at once rather than after the scan and the install offer.
  std::unique_ptr<net::Listener> metricsListener;
  if (!cfg.MetricsListen.empty()) {
    auto opened = openMetricsListener(ctx.executor(), cfg.MetricsListen);
    if (!opened) {
      ui.Error(opened.error().message());
      co_return 1;
    }
    metricsListener = std::move(*opened);
  }

  ui.Info("harlune " + std::string(build::Version) + " - discovering local model servers...");
  co_await manager.Scan(ctx);
  if (!ctx.done()) {
    co_await hintNoModels(ctx, manager, cfg, ui, realHintSeams(*streams.out, *streams.err, streams.lines));
  }
  // A stop before the tunnel starts (at the install offer, or during the
  // install it led to) ends the run here with the goodbye: nothing was
  // connected, so there is nothing to announce or to wind down.
  if (ctx.done()) co_return reportRunEnd(Error{}, ctx, ui);

  // The background rescan (and the scrape endpoint) have a context of their
  // own so that they also stop when the tunnel ends without a signal, and
  // are joined before returning.
  const asio::any_io_executor executor = ctx.executor();
  Context rescanCtx = ctx.child();
  WaitGroup background(executor);
  asio::co_spawn(executor, rescanUntilDone(rescanCtx, manager, background.hold()), asio::detached);

  if (cfg.Token.empty()) ui.Info("No token configured: starting an anonymous 30-minute session.");

  tunnel::Client client;
  fillClient(client, cfg, manager, ui, configPath, anonStatePath(process_env), streams);
  if (metricsListener) {
    ui.Info("metrics on http://" +
            net::FormatListenAddress(metricsListener->options().address, metricsListener->port()) +
            std::string(net::kMetricsPath));
    asio::co_spawn(executor, serveMetricsUntilDone(rescanCtx, *metricsListener, client, background.hold()),
                   asio::detached);
  }
  const Error err = co_await client.Run(ctx);

  rescanCtx.cancel();
  co_await background.wait(Context::root(executor));
  co_return reportRunEnd(err, ctx, ui);
}

asio::awaitable<int> runStart(Invocation& in) {
  StartStreams streams{std::make_shared<LineReader>(fd_input(STDIN_FILENO)), &in.out, &in.err,
                       startInteractive(in.cfg.JSON, ui::IsTTY)};
  co_return co_await cmdStart(in.ctx, in.manager, in.cfg, in.ui, in.configPath, streams);
}

}  // namespace harlune::cli
