// What the agent's request path and idle session cost, measured on the
// agent alone (bench/agent_peer.hpp: the agent in a child process, this
// process playing the tunnel server). Prints figures; never fails. The
// response path, small-request latency and memory are held to their goals
// by bench_goals.
//
//   1. Request path: a 64 MiB body sent by the peer as 64 KiB frames as fast
//      as it can, to a local server that reads at full speed: whether it
//      arrived intact (or overflowed the 64-chunk queue), and its rate
//      against a direct upload.
//   2. Idle: the agent's CPU time over 10 idle seconds.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_peer.hpp"
#include "net/http_server.hpp"
#include "net/listener.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "support/loop_thread.hpp"

namespace {

using namespace harlune;
using namespace std::chrono_literals;
using bench::reqEnd;
using bench::reqStart;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kUploadBody = 64ull << 20;
constexpr std::size_t kUploadFrame = 64 * 1024;
constexpr auto kIdleWindow = 10s;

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

// The upload server with the agent serving it to the peer.
struct Bench {
  UploadServer upload;
  bench::AgentRig rig;
  bench::Peer& peer = rig.peer;
  bench::AgentProcess& agent = rig.agent;

  bool start() { return rig.start({upload.base()}); }
  std::string uploadID() const { return agent.ids.at(0); }
  net::HttpClient& direct() { return *rig.direct; }
};

void requestPath(Bench& b) {
  std::printf("== 64 MiB request body in 64 KiB frames as fast as the peer can send, vs a direct upload\n");
  const std::string& body = uploadBody();
  auto t0 = Clock::now();
  auto directAnswer = b.peer.loop.run([&]() -> asio::awaitable<std::string> {
    net::HttpRequest req;
    req.method = "POST";
    req.url = b.upload.base() + "/v1/embeddings";
    req.body = net::body_from_string(body);
    auto resp = co_await b.direct().send(b.peer.ctx, std::move(req));
    if (!resp) co_return resp.error().message();
    auto all = co_await resp->read_all(b.peer.ctx, 1 << 20);
    co_return all ? *all : all.error().message();
  }(), 600s);
  double direct = seconds(Clock::now() - t0);

  std::uint64_t frames = 0;
  t0 = Clock::now();
  auto tunnelAnswer = b.peer.loop.run([&]() -> asio::awaitable<std::string> {
    const std::uint32_t id = 77;
    if (co_await b.peer.text(reqStart(id, "POST", "/v1/embeddings", true, b.uploadID()))) co_return "send failed";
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

// `bench_tunnel [request|idle]...` runs only those parts.
int main(int argc, char** argv) {
  if (auto child = bench::agentChildMain(argc, argv)) return *child;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> parts(argv + 1, argv + argc);
  auto wanted = [&](std::string_view part) { return parts.empty() || std::ranges::find(parts, part) != parts.end(); };
  std::printf("(the agent runs as a child process: its CPU is its own; the peer, the upload server and the\n"
              " direct baseline run in this one)\n");
  Bench b;
  if (!b.start()) {
    std::printf("the agent did not connect to the peer\n");
    return 0;
  }
  if (wanted("request")) requestPath(b);
  if (wanted("idle")) idle(b);  // last: its reader keeps the peer's socket
  return 0;
}
