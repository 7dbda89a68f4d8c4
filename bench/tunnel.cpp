// The tunnel's costs, each against a baseline measured in the same run.
// Prints figures next to their goals; never fails.
//
//   1. Response path: a 1 GiB streamed response from a loopback model server
//      through the agent (proxy, stream sink, WebSocket) to a tunnel peer
//      that only counts bytes, against a direct download of the same
//      (goal: tunnel / direct <= 1.5).
//   2. Request path: a 64 MiB body sent by the peer as 64 KiB frames as fast
//      as it can, to a local server that reads at full speed: whether it
//      arrived intact (or overflowed the 64-chunk queue), and its rate
//      against a direct upload.
//   3. Latency: 10,000 small JSON requests one at a time, req_start to
//      res_end through the agent against the same request sent directly
//      (goals: added median <= 0.1 ms, added p99 <= 1 ms).
//   4. Memory and idle: the agent's peak RSS while 64 streams move 16 MiB
//      each (goal: <= 24 MiB), and its CPU time over 10 idle seconds.
//
// The agent runs in a child process (this program with --agent), so the
// RSS and CPU read from /proc are the agent's alone. This process holds the
// tunnel peer, whose loop also runs the direct baselines (both paths are
// timed from the same place), and the two local servers: a fake model
// server and a streaming one for uploads.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/event.hpp"
#include "base/json.hpp"
#include "discovery/manager.hpp"
#include "metrics/collector.hpp"
#include "net/http_server.hpp"
#include "net/listener.hpp"
#include "net/websocket.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_servers.hpp"
#include "support/loop_thread.hpp"
#include "support/process_stats.hpp"
#include "support/recording_ui.hpp"
#include "support/run_binary.hpp"
#include "tunnel/client.hpp"
#include "tunnel/session.hpp"

namespace {

using namespace harlune;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBigBody = 1ull << 30;
constexpr std::uint64_t kUploadBody = 64ull << 20;
constexpr std::size_t kUploadFrame = 64 * 1024;
constexpr int kLatencyRounds = 10'000;
constexpr int kMemoryStreams = 64;
constexpr std::uint64_t kMemoryStreamBytes = 16ull << 20;
constexpr auto kIdleWindow = 10s;
const std::string kSmallJSON = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
const std::string kSmallAnswer =
    R"({"id":"c1","object":"chat.completion","choices":[{"message":{"content":"hello"}}],"usage":{"completion_tokens":1}})";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The 64 MiB upload, a pattern that shows any lost or reordered piece.
const std::string& uploadBody() {
  static const std::string body = [] {
    std::string b(kUploadBody, '\0');
    for (std::uint64_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i / 4099) % 26);
    return b;
  }();
  return body;
}

// The local model server.
test::FakeReply localReply(const test::RecordedRequest& request) {
  if (request.target == "/v1/models") return test::model_server_reply(test::openai_spec({"m1"}), request);
  if (request.target == "/v1/models/big" || request.target == "/v1/models/16m") {
    test::FakeReply r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.generatedBytes = request.target == "/v1/models/big" ? kBigBody : kMemoryStreamBytes;
    return r;
  }
  return test::FakeReply::json(200, kSmallAnswer);
}

// A local server that reads request bodies at full speed and checks the
// upload piece by piece as it streams in, holding none of it.
struct UploadServer {
  test::LoopThread loop;
  std::unique_ptr<net::Listener> listener;
  net::HttpServerOptions options;
  net::HttpHandler handler;
  Context ctx = loop.call([&] { return Context::root(loop.executor()); });

  UploadServer() {
    options.maxBodyBytes = kUploadBody;
    handler = [](net::HttpExchange& ex) -> asio::awaitable<void> {
      Context c = ex.context();
      const net::HeaderList json = {{"Content-Type", "application/json"}};
      if (ex.request().method == "GET") {
        co_await ex.respond(c, 200, json, R"({"object":"list","data":[{"id":"m1","object":"model"}]})");
        co_return;
      }
      const std::string& want = uploadBody();
      std::uint64_t got = 0;
      bool intact = true;
      for (;;) {
        auto piece = co_await ex.read_body(c);
        if (!piece) co_return;
        if (piece->empty()) break;
        intact = intact && got + piece->size() <= want.size() && want.compare(got, piece->size(), *piece) == 0;
        got += piece->size();
      }
      intact = intact && got == want.size();
      co_await ex.respond(c, 200, json, intact ? R"({"intact":true})" : R"({"intact":false})");
    };
    loop.call([&] {
      auto opened = net::Listener::open(loop.executor(), net::ListenOptions{});
      if (!opened) return;
      listener = std::move(*opened);
      asio::co_spawn(loop.io(), listener->run(ctx, [this](Context c, net::Stream s, net::PeerAddress a) {
        return net::serve_http(c, std::move(s), a, options, handler);
      }), asio::detached);
    });
  }
  ~UploadServer() {
    loop.call([&] { ctx.cancel(); });
    loop.stop();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(listener->port()); }
};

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

std::string reqStart(std::uint32_t id, std::string method, std::string path, bool json, std::string provider) {
  protocol::ReqStart r;
  r.StreamID = id;
  r.ProviderID = std::move(provider);
  r.Method = std::move(method);
  r.Path = std::move(path);
  if (json) r.Headers["Content-Type"] = {"application/json"};
  return protocol::Encode(r);
}

std::string reqEnd(std::uint32_t id) {
  protocol::StreamRef r;
  r.Type = std::string(protocol::kTypeReqEnd);
  r.StreamID = id;
  return protocol::Encode(r);
}

// The agent: a client with discovery over the local servers and one session
// to the peer. It runs in a child process (this program with --agent).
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

// `bench_tunnel --agent <peer URL> <model server> <upload server>`: prints
// the two providers' ids, then serves the peer until it hangs up.
int agentMain(const std::string& peerURL, const std::string& fakeBase, const std::string& uploadBase) {
  Agent agent({fakeBase, uploadBase});
  std::printf("ids %s %s\nready\n", agent.providerAt(fakeBase).c_str(), agent.providerAt(uploadBase).c_str());
  std::fflush(stdout);
  Error end = agent.run(peerURL).get();
  if (!end.as<net::CloseKind>()) std::fprintf(stderr, "agent: %s\n", end.message().c_str());
  return 0;
}

std::string selfPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The agent's process, seen from here through /proc.
struct AgentProcess {
  std::unique_ptr<test::RunningBinary> child;
  std::string fakeID, uploadID;

  bool start(const std::string& peerURL, const std::string& fakeBase, const std::string& uploadBase) {
    test::RunOptions options;
    for (char** e = environ; *e; ++e) options.env.emplace_back(*e);
    options.timeout = 2h;
    child = std::make_unique<test::RunningBinary>(selfPath(), std::vector<std::string>{"--agent", peerURL, fakeBase, uploadBase},
                                                  options);
    if (!child->wait_output("ready\n", 60s)) {
      std::printf("the agent did not start: %s\n", child->err().c_str());
      return false;
    }
    std::istringstream ids(child->out());
    std::string word;
    ids >> word >> fakeID >> uploadID;
    return word == "ids" && !fakeID.empty() && !uploadID.empty();
  }

  std::string proc(std::string_view file) const { return "/proc/" + std::to_string(child->pid()) + "/" + std::string(file); }

  // CPU time of all its threads, in seconds (the scheduler's nanosecond count).
  double cpu() const { return harlune::test::cpu_seconds(child->pid()).value_or(0); }

  double statusMiB(std::string_view key) const {
    std::istringstream status(readFile(proc("status")));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
    }
    return 0;
  }
  double rssMiB() const { return statusMiB("VmRSS:"); }
  double peakRssMiB() const { return statusMiB("VmHWM:"); }
  // Sets its peak RSS back to its current RSS (Linux 4.0 and later).
  void resetPeakRss() const { std::ofstream(proc("clear_refs")) << "5"; }
};

// Sets up the three sides and says hello.
struct Bench {
  test::FakeHttpServer local{localReply};
  UploadServer upload;
  Peer peer;
  AgentProcess agent;
  std::unique_ptr<net::HttpClient> direct;

  bool start() {
    if (!agent.start(peer.url(), local.base_url(), upload.base())) return false;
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
  ~Bench() {
    peer.loop.call([&] { direct.reset(); });
  }
};

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// A direct download of `path` from the peer's loop; the bytes of the body.
asio::awaitable<std::uint64_t> download(Bench& b, std::string path) {
  net::HttpRequest req;
  req.url = b.local.url(path);
  auto resp = co_await b.direct->send(b.peer.ctx, std::move(req));
  std::uint64_t got = 0;
  if (!resp) co_return got;
  for (;;) {
    auto piece = co_await resp->read(b.peer.ctx);
    if (!piece || piece->empty()) break;
    got += piece->size();
  }
  co_return got;
}

// One request through the tunnel: the response body's bytes.
asio::awaitable<std::uint64_t> tunnelGet(Bench& b, std::uint32_t id, std::string path) {
  std::uint64_t got = 0;
  if (co_await b.peer.text(reqStart(id, "GET", std::move(path), false, b.agent.fakeID))) co_return 0;
  if (co_await b.peer.text(reqEnd(id))) co_return 0;
  auto end = co_await b.peer.until("res_end", &got);
  if (!end || end->find("res_end") == std::string::npos) {
    std::printf("   stream %u failed: %s\n", id, end ? end->c_str() : end.error().message().c_str());
  }
  co_return got;
}

void responsePath(Bench& b) {
  std::printf("== 1 GiB streamed response through the tunnel vs a direct download\n");
  double direct = 0, tunnel = 0, agentCPU = 0;
  bool complete = true;
  std::uint32_t id = 1000;
  // Alternate the two so drift in the machine's load hits both alike.
  for (int round = 0; round < 2; ++round) {
    auto t0 = Clock::now();
    auto d = b.peer.loop.run(download(b, "/v1/models/big"), 600s);
    direct += seconds(Clock::now() - t0);
    const double agent0 = b.agent.cpu();
    t0 = Clock::now();
    auto t = b.peer.loop.run(tunnelGet(b, ++id, "/v1/models/big"), 600s);
    tunnel += seconds(Clock::now() - t0);
    agentCPU += b.agent.cpu() - agent0;
    complete = complete && d && *d == kBigBody && t && *t == kBigBody;
  }
  if (!complete) std::printf("   warning: a download did not deliver all %llu bytes\n", (unsigned long long)kBigBody);
  std::printf("   direct %.3f s (%.0f MiB/s)\n", direct / 2, 2 * 1024 / direct);
  std::printf("   tunnel %.3f s (%.0f MiB/s), agent CPU %.3f s per GiB\n", tunnel / 2, 2 * 1024 / tunnel, agentCPU / 2);
  std::printf("   ratio tunnel/direct %.3f   (goal <= 1.5: %s)\n", tunnel / direct, verdict(tunnel / direct <= 1.5));
}

void requestPath(Bench& b) {
  std::printf("== 64 MiB request body in 64 KiB frames as fast as the peer can send, vs a direct upload\n");
  const std::string& body = uploadBody();
  auto t0 = Clock::now();
  auto directAnswer = b.peer.loop.run([&]() -> asio::awaitable<std::string> {
    net::HttpRequest req;
    req.method = "POST";
    req.url = b.upload.base() + "/v1/embeddings";
    req.body = net::body_from_string(body);
    auto resp = co_await b.direct->send(b.peer.ctx, std::move(req));
    if (!resp) co_return resp.error().message();
    auto all = co_await resp->read_all(b.peer.ctx, 1 << 20);
    co_return all ? *all : all.error().message();
  }(), 600s);
  double direct = seconds(Clock::now() - t0);

  std::uint64_t frames = 0;
  t0 = Clock::now();
  auto tunnelAnswer = b.peer.loop.run([&]() -> asio::awaitable<std::string> {
    const std::uint32_t id = 77;
    if (co_await b.peer.text(reqStart(id, "POST", "/v1/embeddings", true, b.agent.uploadID))) co_return "send failed";
    for (std::uint64_t off = 0; off < body.size(); off += kUploadFrame) {
      auto piece = std::string_view(body).substr(off, kUploadFrame);
      if (co_await b.peer.binary(protocol::EncodeFrame(id, protocol::KindRequestBody, piece))) co_return "send failed";
      ++frames;
    }
    if (co_await b.peer.text(reqEnd(id))) co_return "send failed";
    std::string answer;
    for (;;) {
      auto m = co_await b.peer.read();
      if (!m) co_return m.error().message();
      if (m->binary) {
        answer += m->data.substr(protocol::kFrameHeaderSize);
        continue;
      }
      auto t = protocol::PeekType(m->data);
      if (t && *t == "error") co_return m->data;
      if (t && *t == "res_end") co_return answer;
    }
  }(), 600s);
  double tunnel = seconds(Clock::now() - t0);
  std::printf("   direct upload %.3f s (%.0f MiB/s): %s\n", direct, 64 / direct, directAnswer ? directAnswer->c_str() : "?");
  std::printf("   tunnel upload %.3f s (%.0f MiB/s), %llu frames: %s\n", tunnel, 64 / tunnel, (unsigned long long)frames,
              tunnelAnswer ? tunnelAnswer->c_str() : "?");
  const bool intact = tunnelAnswer && *tunnelAnswer == R"({"intact":true})";
  std::printf("   %s; rate tunnel/direct %.3f   (no goal: the 64-chunk queue holds when the server reads at full speed)\n",
              intact ? "arrived intact" : "did NOT arrive intact", direct / tunnel);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * double(v.size() - 1))];
}

void latency(Bench& b) {
  std::printf("== %d small JSON requests one at a time, through the tunnel vs direct\n", kLatencyRounds);
  std::vector<double> direct, tunnel;
  auto ok = b.peer.loop.run([&]() -> asio::awaitable<bool> {
    // Both paths warm up first: connections are pooled after the first request.
    for (int round = 0; round < kLatencyRounds + 100; ++round) {
      auto t0 = Clock::now();
      net::HttpRequest req;
      req.method = "POST";
      req.url = b.local.url("/v1/chat/completions");
      req.headers = {{"Content-Type", "application/json"}};
      req.body = net::body_from_string(kSmallJSON);
      auto resp = co_await b.direct->send(b.peer.ctx, std::move(req));
      if (!resp) co_return false;
      auto all = co_await resp->read_all(b.peer.ctx, 1 << 20);
      if (!all) co_return false;
      if (round >= 100) direct.push_back(seconds(Clock::now() - t0) * 1e3);

      const std::uint32_t id = 5000 + static_cast<std::uint32_t>(round);
      t0 = Clock::now();
      if (co_await b.peer.text(reqStart(id, "POST", "/v1/chat/completions", true, b.agent.fakeID))) co_return false;
      if (co_await b.peer.binary(protocol::EncodeFrame(id, protocol::KindRequestBody, kSmallJSON))) co_return false;
      if (co_await b.peer.text(reqEnd(id))) co_return false;
      auto end = co_await b.peer.until("res_end");
      if (!end || end->find("res_end") == std::string::npos) co_return false;
      if (round >= 100) tunnel.push_back(seconds(Clock::now() - t0) * 1e3);
    }
    co_return true;
  }(), 600s);
  if (!ok || !*ok || direct.empty()) {
    std::printf("   failed\n");
    return;
  }
  double dm = percentile(direct, 0.5), d99 = percentile(direct, 0.99);
  double tm = percentile(tunnel, 0.5), t99 = percentile(tunnel, 0.99);
  std::printf("   direct median %.3f ms, p99 %.3f ms\n", dm, d99);
  std::printf("   tunnel median %.3f ms, p99 %.3f ms\n", tm, t99);
  std::printf("   added  median %.3f ms (goal <= 0.1: %s), p99 %.3f ms (goal <= 1: %s)\n", tm - dm,
              verdict(tm - dm <= 0.1), t99 - d99, verdict(t99 - d99 <= 1.0));
}

void memory(Bench& b) {
  std::printf("== %d concurrent streams x 16 MiB through the tunnel\n", kMemoryStreams);
  const double before = b.agent.rssMiB();
  b.agent.resetPeakRss();
  std::uint64_t total = 0;
  auto t0 = Clock::now();
  auto ok = b.peer.loop.run([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < kMemoryStreams; ++i) {
      const auto id = static_cast<std::uint32_t>(9000 + i);
      if (co_await b.peer.text(reqStart(id, "GET", "/v1/models/16m", false, b.agent.fakeID))) co_return false;
      if (co_await b.peer.text(reqEnd(id))) co_return false;
    }
    int ends = 0;
    while (ends < kMemoryStreams) {
      auto m = co_await b.peer.read();
      if (!m) co_return false;
      if (m->binary) {
        total += m->data.size() - protocol::kFrameHeaderSize;
        continue;
      }
      auto t = protocol::PeekType(m->data);
      if (t && *t == "res_end") ++ends;
      if (t && *t == "error") co_return false;
    }
    co_return true;
  }(), 600s);
  const double peak = b.agent.peakRssMiB();
  std::printf("   %s: %llu MiB moved in %.2f s\n", ok && *ok ? "complete" : "FAILED", (unsigned long long)(total >> 20),
              seconds(Clock::now() - t0));
  std::printf("   agent process peak RSS %.1f MiB (%.1f MiB connected and idle before)   (goal <= 24: %s)\n", peak,
              before, verdict(peak <= 24.0));
}

void idle(Bench& b) {
  std::printf("== an idle connected session over %lld s\n", (long long)kIdleWindow.count());
  // The peer keeps reading, as a tunnel server does, and counts what comes.
  auto reader = b.peer.loop.call([&] {
    auto messages = std::make_shared<int>(0);
    asio::co_spawn(b.peer.loop.io(), [&b, messages]() -> asio::awaitable<void> {
      for (;;) {
        auto m = co_await b.peer.read();
        if (!m) co_return;
        ++*messages;
      }
    }, asio::detached);
    return messages;
  });
  const double cpu0 = b.agent.cpu();
  std::this_thread::sleep_for(kIdleWindow);
  const double cpu1 = b.agent.cpu();
  const int messages = b.peer.loop.call([&] { return *reader; });
  std::printf("   agent process CPU %.4f s over %lld s; it sent %d messages (metrics reports)\n", cpu1 - cpu0,
              (long long)kIdleWindow.count(), messages);
}

}  // namespace

// `bench_tunnel [memory|latency|response|request|idle]...` runs only those parts.
int main(int argc, char** argv) {
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.size() == 4 && parts[0] == "--agent") return agentMain(parts[1], parts[2], parts[3]);
  auto wanted = [&](std::string_view part) { return parts.empty() || std::ranges::find(parts, part) != parts.end(); };
  std::printf("(the agent runs as a child process: its RSS and CPU are its own; the peer, the local servers and the\n"
              " direct baselines run in this one)\n");
  Bench b;
  if (!b.start()) {
    std::printf("the agent did not connect to the peer\n");
    return 0;
  }
  if (wanted("memory")) memory(b);
  if (wanted("latency")) latency(b);
  if (wanted("response")) responsePath(b);
  if (wanted("request")) requestPath(b);
  if (wanted("idle")) idle(b);  // last: its reader keeps the peer's socket
  return 0;
}
