// The agent alone, measured without a relay: the agent's code runs in a
// child process (the benchmark program itself, started with --agent), so
// the CPU time and memory read from /proc are its own, and this process
// plays the tunnel server with a peer that sends requests as the relay
// would and reads what comes back.
//
//   int main(int argc, char** argv) {
//     if (auto child = bench::agentChildMain(argc, argv)) return *child;
//     bench::AgentRig rig({model.base()});
//     ...
//   }
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/event.hpp"
#include "discovery/manager.hpp"
#include "metrics/collector.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/listener.hpp"
#include "net/websocket.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "proxy/proxy.hpp"
#include "support/loop_thread.hpp"
#include "support/process_stats.hpp"
#include "support/recording_ui.hpp"
#include "support/run_binary.hpp"
#include "tunnel/client.hpp"
#include "tunnel/session.hpp"

namespace harlune::bench {

using namespace std::chrono_literals;

// The tunnel server's side: accepts the agent's connection on its loop.
struct Peer {
  test::LoopThread loop;
  std::unique_ptr<net::Listener> listener;
  std::unique_ptr<net::WebSocket> ws;
  std::shared_ptr<Event> connected;
  net::HttpServerOptions serverOptions;
  net::HttpHandler handler;
  Context ctx = loop.call([&] { return Context::root(loop.executor()); });

  Peer() {
    loop.call([&] {
      connected = std::make_shared<Event>(loop.executor());
      auto opened = net::Listener::open(loop.executor(), net::ListenOptions{});
      if (!opened) {
        std::printf("listen: %s\n", opened.error().message().c_str());
        return;
      }
      listener = std::move(*opened);
      // serve_http keeps references to these: they live as long as the peer.
      handler = [this](net::HttpExchange& ex) -> asio::awaitable<void> {
        net::WebSocketOptions options;
        options.maxMessageSize = 64ull << 20;
        auto accepted = co_await ex.accept_websocket(ex.context(), options);
        if (!accepted) co_return;
        ws = std::move(*accepted);
        connected->set();
      };
      asio::co_spawn(loop.io(), listener->run(ctx, [this](Context c, net::Stream s, net::PeerAddress a) {
        return net::serve_http(c, std::move(s), a, serverOptions, handler);
      }), asio::detached);
    });
  }
  ~Peer() {
    loop.call([&] {
      if (ws) ws->close_now();
      ctx.cancel();
    });
    loop.stop();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(listener->port()) + "/v1/agent/connect"; }

  asio::awaitable<Result<net::WsMessage>> read() { co_return co_await ws->read(ctx); }
  asio::awaitable<Error> text(std::string s) { co_return co_await ws->write_text(ctx, std::move(s)); }
  asio::awaitable<Error> binary(std::string s) { co_return co_await ws->write_binary(ctx, std::move(s)); }

  // Reads until a text message of `type` arrives; adds binary payload bytes to `bytes`.
  asio::awaitable<Result<std::string>> until(std::string_view type, std::uint64_t* bytes = nullptr) {
    for (;;) {
      auto m = co_await read();
      if (!m) co_return fail(m.error());
      if (m->binary) {
        if (bytes) *bytes += m->data.size() - protocol::kFrameHeaderSize;
        continue;
      }
      auto t = protocol::PeekType(m->data);
      if (t && (*t == type || *t == "error")) co_return std::move(m->data);
    }
  }
};

inline std::string reqStart(std::uint32_t id, std::string method, std::string path, bool json, std::string provider) {
  protocol::ReqStart r;
  r.StreamID = id;
  r.ProviderID = std::move(provider);
  r.Method = std::move(method);
  r.Path = std::move(path);
  if (json) r.Headers["Content-Type"] = {"application/json"};
  return protocol::Encode(r);
}

inline std::string reqEnd(std::uint32_t id) {
  protocol::StreamRef r;
  r.Type = std::string(protocol::kTypeReqEnd);
  r.StreamID = id;
  return protocol::Encode(r);
}

// The agent: a client with discovery over the local servers and one session
// to the peer. It runs in the child process.
struct Agent {
  test::LoopThread loop;
  test::RecordingUI ui;
  std::unique_ptr<discovery::Manager> manager;
  tunnel::Client client;
  std::optional<Context> parent;
  std::promise<Error> ended;

  explicit Agent(std::vector<std::string> localBases) {
    client.Cfg.MachineID = "bench";
    client.Cfg.Name = "bench";
    client.Cfg.Token = "tok";
    client.Version = "bench";
    client.UI = &ui;
    client.Metrics = metrics::NewCollector();
    client.Metrics->tools.env = [](std::string_view) { return std::string(); };
    loop.call([&] {
      discovery::Options options;
      options.Manual = std::move(localBases);
      options.NoDiscover = true;
      manager = discovery::NewManager(loop.executor(), std::move(options));
      client.Discovery = manager.get();
      client.defaults(loop.executor());
      parent = Context::root(loop.executor());
    });
    loop.run(manager->Scan(*parent));
  }
  ~Agent() {
    loop.call([&] { parent->cancel(); });
    loop.stop();
  }

  std::string providerAt(const std::string& base) {
    return loop.call([&] {
      for (const auto& p : *manager->Providers()) {
        if (p.BaseURL == base) return p.ID;
      }
      return std::string();
    });
  }

  // Connects to the peer and runs one session; the returned future is ready
  // when the session ends.
  std::future<Error> run(const std::string& peerURL) {
    auto done = ended.get_future();
    loop.call([&] {
      asio::co_spawn(loop.io(), [this, peerURL]() -> asio::awaitable<void> {
        net::WebSocketOptions options = tunnel::sessionSocketOptions(client);
        auto ws = co_await net::WebSocket::connect(*parent, peerURL, std::move(options));
        if (!ws) {
          ended.set_value(ws.error());
          co_return;
        }
        auto s = tunnel::newSession(client, std::move(*ws), loop.executor());
        ended.set_value(co_await s->run(*parent));
      }, asio::detached);
    });
    return done;
  }
};

// `<program> --agent <peer URL> <local server>...`: prints the providers'
// ids in the order of the servers, then serves the peer until it hangs up.
// The exit status when this process is the agent's child, else nullopt.
inline std::optional<int> agentChildMain(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[1]) != "--agent") return std::nullopt;
  const std::string peerURL = argv[2];
  std::vector<std::string> bases(argv + 3, argv + argc);
  Agent agent(bases);
  std::string ids = "ids";
  for (const std::string& base : bases) ids += " " + agent.providerAt(base);
  std::printf("%s\nready\n", ids.c_str());
  std::fflush(stdout);
  Error end = agent.run(peerURL).get();
  if (!end.as<net::CloseKind>()) std::fprintf(stderr, "agent: %s\n", end.message().c_str());
  return 0;
}

// The agent's child process, seen from here through /proc.
struct AgentProcess {
  std::unique_ptr<test::RunningBinary> child;
  std::vector<std::string> ids;  // the providers' ids, in the order of the servers

  bool start(const std::string& peerURL, const std::vector<std::string>& bases) {
    test::RunOptions options;
    for (char** e = environ; *e; ++e) options.env.emplace_back(*e);
    options.timeout = 2h;
    std::vector<std::string> args{"--agent", peerURL};
    args.insert(args.end(), bases.begin(), bases.end());
    std::error_code ec;
    child = std::make_unique<test::RunningBinary>(std::filesystem::read_symlink("/proc/self/exe", ec).string(), args,
                                                  options);
    if (!child->wait_output("ready\n", 60s)) {
      std::printf("the agent did not start: %s\n", child->err().c_str());
      return false;
    }
    std::istringstream words(child->out());
    std::string word;
    words >> word;
    for (std::size_t i = 0; i < bases.size(); ++i) {
      std::string id;
      words >> id;
      ids.push_back(id);
    }
    return word == "ids" && ids.size() == bases.size() && !ids.back().empty();
  }

  int pid() const { return child->pid(); }
  // CPU time of all its threads, in seconds.
  double cpu() const { return test::cpu_seconds(pid()).value_or(0); }
  double rssMiB() const { return double(test::resident_bytes(pid()).value_or(0)) / double(1 << 20); }
  double peakRssMiB() const { return double(test::peak_resident_bytes(pid()).value_or(0)) / double(1 << 20); }
  void resetPeakRss() const { test::reset_peak_resident(pid()); }
};

// Peer and agent connected, with an HTTP client on the peer's loop for the
// direct baselines (so that both paths are timed from the same place).
struct AgentRig {
  Peer peer;
  AgentProcess agent;
  std::unique_ptr<net::HttpClient> direct;

  // Starts the agent over the local servers at `bases` and says hello.
  bool start(const std::vector<std::string>& bases) {
    if (!agent.start(peer.url(), bases)) return false;
    auto ok = peer.loop.run([&]() -> asio::awaitable<bool> {
      if (!co_await peer.connected->wait(peer.ctx)) co_return false;
      auto hello = co_await peer.read();
      if (!hello) co_return false;
      // No heartbeat: the peer does not always have a read pending to
      // answer pings. Metrics keep their own interval.
      Error sent = co_await peer.text(R"({"type":"hello_ack","heartbeatIntervalMs":3600000})");
      co_return !sent;
    }(), 60s);
    peer.loop.call([&] { direct = std::make_unique<net::HttpClient>(peer.loop.executor(), proxy::ClientOptions()); });
    return ok && *ok;
  }
  ~AgentRig() {
    peer.loop.call([&] { direct.reset(); });
  }

  // One request through the agent to provider `provider`, answered whole:
  // the bytes of the response body; 0 when it failed.
  asio::awaitable<std::uint64_t> exchange(std::uint32_t id, std::string method, std::string path,
                                          std::string provider, std::string_view body = {}) {
    std::uint64_t got = 0;
    if (co_await peer.text(reqStart(id, std::move(method), std::move(path), !body.empty(), std::move(provider)))) {
      co_return 0;
    }
    if (!body.empty() && co_await peer.binary(protocol::EncodeFrame(id, protocol::KindRequestBody, body))) co_return 0;
    if (co_await peer.text(reqEnd(id))) co_return 0;
    auto end = co_await peer.until("res_end", &got);
    if (!end || end->find("res_end") == std::string::npos) {
      std::printf("   stream %u failed: %s\n", id, end ? end->c_str() : end.error().message().c_str());
      co_return 0;
    }
    co_return got;
  }
};

}  // namespace harlune::bench
