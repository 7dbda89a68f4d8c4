// The relay's bounds under hostile and heavy load, and what flow control
// costs, with real processes: harlune-relay and harlune agents run as child
// processes; the model server, a hostile agent and every caller run in this
// process. Prints figures beside their goals; never fails.
//
//   1. A caller that reads nothing while an agent answers it in one-byte
//      frames: the relay's peak RSS above its idle RSS, with an agent that
//      did not offer flow control (the relay cuts the stream when its
//      buffer is full) and with one that did and keeps to its credit (the
//      relay holds at most the window) (goal: <= streamBufferBytes + 2 MiB).
//   2. 5,000 anonymous-session requests from 250 loopback addresses, 20
//      each, 16 at once: the relay's RSS growth above idle (goal: <= 64 MiB)
//      and the answers by status.
//   3. Flow control on against off, the same harlune agent against a relay
//      with and without limits.flowControl: 1 GiB through relay and agent
//      to curl, and 64 concurrent token streams of 2,000 events each, costed
//      in CPU seconds of relay and agent per 100,000 events (goal: with /
//      without <= 1.05 for both).
//
// Each figure is measured three times and the median printed; the machine
// may be busy, so only figures from the same run are compared. Figures 1
// and 2 start a fresh relay for each run, so that memory one run left to
// the allocator does not hide what the next one takes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/event.hpp"
#include "base/notifier.hpp"
#include "base/text.hpp"
#include "curl_download.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "protocol/flow_control.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "protocol/tunnel_server.hpp"
#include "relay_tunnel.hpp"
#include "run_to_end.hpp"
#include "stats.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_servers.hpp"
#include "support/fake_streaming_server.hpp"
#include "support/loopback_clients.hpp"
#include "support/process_stats.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_processes.hpp"

namespace {

using namespace harlune;
using bench::kAgentToken;
using bench::kApiKey;
using bench::kWorkspace;
using bench::median;
using bench::relayConfig;
using bench::runToEnd;
using bench::startRelay;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace ts = protocol::tunnel_server;

constexpr std::string_view kModel = "bench-model";
constexpr int kRounds = 3;
constexpr std::uint64_t kMiB = 1 << 20;

// Figure 1: the relay's streamBufferBytes (and so the window), and how many
// one-byte frames the agent sends at most: far more than the buffer, so a
// run ends at the cut or when the agent waits on credit that does not come.
constexpr std::uint64_t kHostileBuffer = 1 * kMiB;
constexpr std::uint64_t kOneByteFrames = 4'000'000;
constexpr int kCallerReceiveBuffer = 4096;
// An agent that waited this long for credit has everything out that the
// relay will take.
constexpr auto kStalled = 500ms;

// Figure 2.
constexpr int kAnonAddresses = 250;  // 127.0.0.2 .. 127.0.0.251
constexpr int kAnonPerAddress = 20;
constexpr int kAnonRequests = kAnonAddresses * kAnonPerAddress;
constexpr int kAnonAtOnce = 16;

// Figure 3.
std::uint64_t kBigBody = 1ull << 30;  // `bench_relay_limits <MiB>` picks another size
constexpr int kTokenStreams = 64;
constexpr int kTokenEvents = 2000;
constexpr double kOverheadGoal = 1.05;

constexpr std::string_view kBigPrompt = R"({"model":"bench-model","prompt":"big"})";
constexpr std::string_view kStreamedChat =
    R"({"model":"bench-model","stream":true,"messages":[{"role":"user","content":"hi"}]})";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double mib(double bytes) { return bytes / double(kMiB); }

// " a b c" with each value printed by `format`.
std::string runs(const std::vector<double>& v, const char* format) {
  std::string out;
  char buffer[32];
  for (double x : v) {
    std::snprintf(buffer, sizeof buffer, format, x);
    out += " ";
    out += buffer;
  }
  return out;
}

const char* verdict(double value, double goal) { return value >= 0 && value <= goal ? "met" : "MISSED"; }

double rssBytes(int pid) { return double(test::resident_bytes(pid).value_or(0)); }
double peakBytes(int pid) { return double(test::peak_resident_bytes(pid).value_or(0)); }
// An agent of the benchmark's workspace, speaking the tunnel protocol from
// this process, that answers each request with res_start and then one-byte
// frames: as fast as its connection takes them without flow control, within
// its credit with it; it stops at the relay's cancel or after
// kOneByteFrames.
class HostileAgent : public std::enable_shared_from_this<HostileAgent> {
 public:
  struct Answer {
    std::uint64_t sent = 0;    // one-byte frames written
    std::uint64_t credit = 0;  // given back by the relay
    bool cancelled = false;
    bool done = false;  // the sender stopped
    std::optional<Clock::time_point> waitingSince;  // for credit, since
  };

  static asio::awaitable<Result<std::shared_ptr<HostileAgent>>> connect(Context ctx, std::uint16_t port,
                                                                          bool offerFlowControl) {
    net::WebSocketOptions wo;
    wo.headers = {{std::string(ts::kHeaderToken), std::string(kAgentToken)},
                  {std::string(ts::kHeaderMachineID), "hostile-machine"},
                  {std::string(ts::kHeaderMachineName), "hostile"},
                  {std::string(ts::kHeaderCLIVersion), "0.3.0"},
                  {std::string(ts::kHeaderUserAgent), std::string(ts::kUserAgentPrefix) + "0.3.0"}};
    if (offerFlowControl) {
      wo.headers.emplace_back(std::string(protocol::kFlowControlHeader), std::string(protocol::kFlowControlOffer));
    }
    wo.handshakeTimeout = 10s;
    wo.maxMessageSize = protocol::kMaxMessageBytes;
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + std::string(ts::kConnectPath);
    auto ws = co_await net::WebSocket::connect(ctx, url, wo);
    if (!ws) co_return fail(wrap(ws.error(), "connect"));
    auto agent = std::shared_ptr<HostileAgent>(new HostileAgent(ctx.child(), std::move(*ws)));
    for (const auto& [name, value] : agent->ws_->handshake_headers()) {
      if (text::equal_fold(name, protocol::kFlowControlHeader)) agent->window_ = protocol::ParseFlowControlAnswer(value);
    }

    protocol::Hello hello;
    hello.MachineID = "hostile-machine";
    hello.MachineName = "hostile";
    hello.CLIVersion = "0.3.0";
    hello.OS = "linux";
    hello.Arch = "amd64";
    if (Error err = co_await agent->ws_->write_text(ctx, protocol::Encode(hello))) co_return fail(wrap(err, "hello"));
    auto first = co_await agent->ws_->read(ctx.with_timeout(10s));
    if (!first) co_return fail(wrap(first.error(), "hello_ack"));
    auto ack = protocol::Decode<protocol::HelloAck>(first->data);
    if (!ack || ack->Type != protocol::kTypeHelloAck) co_return fail(Error::make("no hello_ack: " + first->data));
    agent->publicURL_ = ack->PublicURL;
    protocol::Provider provider;
    provider.ProviderID = "bench";
    provider.Dialects = {"openai"};
    provider.Label = "bench";
    provider.Models.push_back(protocol::Model{std::string(kModel), false});
    protocol::Providers providers;
    providers.List.push_back(std::move(provider));
    if (Error err = co_await agent->ws_->write_text(ctx, protocol::Encode(providers))) {
      co_return fail(wrap(err, "providers"));
    }
    asio::co_spawn(ctx.executor(), agent->readLoop(), asio::detached);
    co_return agent;
  }

  const std::optional<std::uint64_t>& window() const { return window_; }
  const std::string& publicURL() const { return publicURL_; }
  bool closed() const { return closed_; }
  // The answer to the `n`-th request (from 0); null before it came.
  const Answer* answer(std::size_t n) const { return n < answers_.size() ? &answers_[n] : nullptr; }

  void stop() {
    ctx_.cancel();
    ws_->close_now();
  }

 private:
  HostileAgent(Context ctx, std::unique_ptr<net::WebSocket> ws)
      : ctx_(std::move(ctx)), ws_(std::move(ws)), credit_(ctx_.executor()) {}

  asio::awaitable<void> readLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto message = co_await ws_->read(ctx_);
      if (!message) break;
      if (message->binary) continue;  // request bodies: nothing to do with them
      auto type = protocol::PeekType(message->data);
      if (!type) continue;
      if (*type == protocol::kTypePing) {
        auto ping = protocol::Decode<protocol::Ping>(message->data);
        protocol::Pong pong;
        pong.TS = ping ? ping->TS : 0;
        co_await ws_->write_text(ctx_, protocol::Encode(pong), net::Priority::Urgent);
      } else if (*type == protocol::kTypeReqStart) {
        auto start = protocol::Decode<protocol::ReqStart>(message->data);
        if (!start) continue;
        answers_.emplace_back();
        byStream_[start->StreamID] = &answers_.back();  // a deque keeps its elements in place
        asio::co_spawn(ctx_.executor(), send(start->StreamID, answers_.back()), asio::detached);
      } else if (*type == protocol::kTypeCancel) {
        auto ref = protocol::Decode<protocol::StreamRef>(message->data);
        if (!ref || !byStream_.contains(ref->StreamID)) continue;
        byStream_[ref->StreamID]->cancelled = true;
        credit_.notify();
      } else if (*type == protocol::kTypeCredit) {
        auto credit = protocol::Decode<protocol::Credit>(message->data);
        if (!credit || !byStream_.contains(credit->StreamID)) continue;
        byStream_[credit->StreamID]->credit += credit->Bytes;
        credit_.notify();
      }
    }
    closed_ = true;
    credit_.notify();
  }

  asio::awaitable<void> send(std::uint32_t id, Answer& answer) {
    auto self = shared_from_this();
    protocol::ResStart head;
    head.StreamID = id;
    head.Status = 200;
    head.Headers = {{"content-type", "text/event-stream"}};
    if (!co_await ws_->write_text(ctx_, protocol::Encode(head))) {
      while (answer.sent < kOneByteFrames && !answer.cancelled && !closed_) {
        if (window_ && answer.sent >= *window_ + answer.credit) {
          answer.waitingSince = Clock::now();
          bool woken = co_await credit_.wait(ctx_);
          answer.waitingSince.reset();
          if (!woken) break;
          continue;
        }
        if (co_await ws_->write_binary(ctx_, protocol::EncodeFrame(id, protocol::KindResponseBody, "x"))) break;
        ++answer.sent;
      }
    }
    answer.done = true;
  }

  Context ctx_;
  std::unique_ptr<net::WebSocket> ws_;
  Notifier credit_;  // credit or a cancel arrived, or the connection ended
  std::optional<std::uint64_t> window_;
  std::string publicURL_;
  std::deque<Answer> answers_;  // in the order the requests came
  std::map<std::uint32_t, Answer*> byStream_;
  bool closed_ = false;
};

// One run of figure 1.
struct HostileRun {
  bool ok = false;
  double growthMiB = 0;  // the relay's peak RSS above its idle RSS
  std::uint64_t sent = 0;
  bool cut = false;  // the relay cancelled the stream while the caller was still there
};

// The model server of figure 3: 1 GiB for the big prompt, a stream of
// events for streamed chats, the model list for the agents' discovery.
test::FakeReply modelServer(const test::RecordedRequest& r) {
  static const std::vector<std::string> events = [] {
    std::vector<std::string> e;
    for (int i = 0; i < kTokenEvents; ++i) {
      e.push_back(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"tok)" +
                  std::to_string(i) + R"("}}]})");
    }
    return e;
  }();
  if (r.method == "POST" && r.target == "/v1/completions") {
    test::FakeReply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.generatedBytes = kBigBody;
    return reply;
  }
  if (r.method == "POST" && r.target == "/v1/chat/completions") return test::sse_reply(events);
  return test::model_server_reply(test::openai_spec({std::string(kModel)}), r);
}

std::string expectedStream() {
  test::RecordedRequest chat;
  chat.method = "POST";
  chat.target = "/v1/chat/completions";
  std::string all;
  for (const std::string& chunk : modelServer(chat).chunks) all += chunk;
  return all;
}

class Bench {
 public:
  // Figure 1.
  void oneByteFrames() {
    const double goal = mib(double(kHostileBuffer)) + 2;
    std::printf("== a caller that reads nothing, an agent answering it in one-byte frames: relay peak RSS above idle "
                "(goal <= streamBufferBytes %.0f MiB + 2 MiB)\n",
                mib(double(kHostileBuffer)));
    for (bool flow : {false, true}) {
      std::vector<double> growth, sent;
      int cuts = 0;
      for (int round = 0; round < kRounds; ++round) {
        HostileRun run = hostileRun(flow);
        if (!run.ok) return;
        growth.push_back(run.growthMiB);
        sent.push_back(double(run.sent));
        cuts += run.cut ? 1 : 0;
      }
      if (flow) {
        std::printf("   with flow control: the agent sent %.0f bytes before waiting on credit (window %llu); "
                    "cut %d of %d times\n",
                    median(sent), (unsigned long long)kHostileBuffer, cuts, kRounds);
      } else {
        std::printf("   without flow control: the relay cut the stream %d of %d times, after %.0f bytes\n", cuts,
                    kRounds, median(sent));
      }
      std::printf("   %s: relay peak RSS above idle %.1f MiB (goal <= %.0f, %s; runs%s)\n",
                  flow ? "with flow control" : "without flow control", median(growth), goal,
                  verdict(median(growth), goal), runs(growth, "%.1f").c_str());
    }
  }

  // Figure 2.
  void anonymousSessions() {
    std::printf("== %d anonymous-session requests from %d loopback addresses, %d each, %d at once: relay RSS above "
                "idle (goal <= 64 MiB)\n",
                kAnonRequests, kAnonAddresses, kAnonPerAddress, kAnonAtOnce);
    std::vector<double> growth, after, walls;
    std::map<int, std::vector<int>> statuses;
    std::vector<int> failures;
    for (int round = 0; round < kRounds; ++round) {
      test::RelayProcess relay = startRelay(tmp_, "anonymous", relayConfig("", R"("perAddress":20,"maxSessions":5000)"));
      if (relay.url.empty()) return;
      const int pid = relay.process->pid();
      const double idle = rssBytes(pid);
      test::reset_peak_resident(pid);
      std::map<int, int> counted;
      int failed = 0;
      auto start = Clock::now();
      asio::io_context io;
      Context ctx = Context::root(io.get_executor());
      runToEnd(io, [&]() -> asio::awaitable<void> {
        Event allDone(io.get_executor());
        int next = 0, running = kAnonAtOnce;
        for (int w = 0; w < kAnonAtOnce; ++w) {
          asio::co_spawn(
              io,
              [&]() -> asio::awaitable<void> {
                while (next < kAnonRequests) {
                  const int n = next++;
                  // Consecutive requests come from different addresses.
                  std::string source = test::loopback_address(2 + n % kAnonAddresses);
                  std::string request = anonRequest(relay.port, n);
                  test::RawAnswer answer = co_await test::exchange_from(ctx.with_timeout(30s), source, relay.port,
                                                                        std::move(request));
                  if (answer.error) {
                    if (failed++ == 0) std::printf("   a request failed: %s\n", answer.error.message().c_str());
                  } else {
                    ++counted[answer.status];
                  }
                }
                if (--running == 0) allDone.set();
              },
              asio::detached);
        }
        co_await allDone.wait(ctx);
      }());
      walls.push_back(seconds(Clock::now() - start));
      growth.push_back(mib(peakBytes(pid) - idle));
      after.push_back(mib(rssBytes(pid) - idle));
      for (int status : {201, 429, 503}) statuses[status].push_back(counted[status]);
      int others = 0;
      for (const auto& [status, n] : counted) others += (status == 201 || status == 429 || status == 503) ? 0 : n;
      statuses[0].push_back(others);
      failures.push_back(failed);
    }
    std::printf("   peak RSS above idle %.1f MiB (goal <= 64, %s; runs%s); %.1f MiB above idle afterwards\n",
                median(growth), verdict(median(growth), 64), runs(growth, "%.1f").c_str(), median(after));
    std::printf("   wall %.2f s (%.0f requests/s), median of %d\n", median(walls), kAnonRequests / median(walls),
                kRounds);
    auto counts = [](const std::vector<int>& v) {
      std::string out;
      for (int n : v) out += " " + std::to_string(n);
      return out;
    };
    std::printf("   answers by run: 201%s; 429%s; 503%s; other statuses%s; failed exchanges%s (goal: all 201)\n",
                counts(statuses[201]).c_str(), counts(statuses[429]).c_str(), counts(statuses[503]).c_str(),
                counts(statuses[0]).c_str(), counts(failures).c_str());
  }

  // Figure 3.
  void flowControlCost() {
    std::printf("== flow control on against off: the same harlune agent, the relay with and without "
                "limits.flowControl (goal: with / without <= %.2f)\n",
                kOverheadGoal);
    model_ = std::make_unique<test::FakeHttpServer>(modelServer, test::FakeHttpServer::Options{});
    // As the relay benchmark's download: room for curl falling a few MiB
    // behind on a busy machine, so that without flow control it is not cut.
    constexpr std::string_view limits = R"("maxStreams":128,"streamBufferBytes":67108864)";
    if (!bench::startTunnel(with_, tmp_, "flow-on", std::string(limits), {model_->base_url()}, kModel)) return;
    if (!bench::startTunnel(without_, tmp_, "flow-off", std::string(limits) + R"(,"flowControl":false)", {model_->base_url()},
                            kModel)) {
      return;
    }
    bigDownloads();
    tokenStreams();
  }

 private:
  HostileRun hostileRun(bool flow) {
    HostileRun out;
    test::RelayProcess relay =
        startRelay(tmp_, "hostile", relayConfig(R"("streamBufferBytes":)" + std::to_string(kHostileBuffer), ""));
    if (relay.url.empty()) return out;
    asio::io_context io;
    net::HttpClient client(io.get_executor());
    Context ctx = Context::root(io.get_executor());
    runToEnd(io, [&]() -> asio::awaitable<void> {
      auto agent = co_await HostileAgent::connect(ctx, relay.port, flow);
      if (!agent) {
        std::printf("   the hostile agent could not connect: %s\n", agent.error().message().c_str());
        co_return;
      }
      out = co_await provoke(ctx, client, **agent, relay, flow);
      (*agent)->stop();
      for (auto deadline = Clock::now() + 5s; !(*agent)->closed() && Clock::now() < deadline;) co_await ctx.sleep(10ms);
    }());
    return out;
  }

  // One run of figure 1 against a connected hostile agent: a caller that
  // reads nothing asks, the agent answers until it is cut or waits on
  // credit, and the relay's peak RSS is read; then the caller leaves.
  asio::awaitable<HostileRun> provoke(Context ctx, net::HttpClient& client, HostileAgent& agent,
                                      const test::RelayProcess& relay, bool flow) {
    HostileRun out;
    const int pid = relay.process->pid();
    if (agent.window().has_value() != flow) {
      std::printf("   the relay %s flow control against what the agent offered\n", flow ? "declined" : "took up");
      co_return out;
    }
    if (!co_await bench::modelListed(client, ctx, agent.publicURL(), std::string(kModel))) {
      std::printf("   the relay never listed the hostile agent's model\n");
      co_return out;
    }
    const double idle = rssBytes(pid);
    test::reset_peak_resident(pid);
    const int caller = test::connect_from("127.0.0.1", relay.port, kCallerReceiveBuffer);
    if (caller < 0 || !test::send_all(caller, callerRequest(relay.port))) {
      std::printf("   the caller could not send its request\n");
      if (caller >= 0) ::close(caller);
      co_return out;
    }
    // The agent stopped (cut, or every frame sent), or waits on credit that
    // does not come: the relay then holds all it will.
    const HostileAgent::Answer* answer = nullptr;
    for (auto deadline = Clock::now() + 120s; !answer && Clock::now() < deadline;) {
      const auto* a = agent.answer(0);
      if (a && (a->done || (a->waitingSince && Clock::now() - *a->waitingSince >= kStalled))) {
        answer = a;
      } else {
        co_await ctx.sleep(20ms);
      }
    }
    if (answer) {
      out.growthMiB = mib(peakBytes(pid) - idle);
      out.sent = answer->sent;
      out.cut = answer->cancelled;
      out.ok = true;
    } else {
      std::printf("   the hostile agent neither stopped nor stalled within 120 s\n");
    }
    // The caller leaves; the relay cancels what is left of the stream.
    ::close(caller);
    for (auto deadline = Clock::now() + 30s; answer && !answer->done && Clock::now() < deadline;) {
      co_await ctx.sleep(20ms);
    }
    if (answer && !answer->done) std::printf("   the relay did not cancel the stream of a caller that left\n");
    co_return out;
  }

  static std::string callerRequest(std::uint16_t port) {
    return "POST /e/" + std::string(kWorkspace) + "/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(port) + "\r\nAuthorization: Bearer " + std::string(kApiKey) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kStreamedChat.size()) +
           "\r\n\r\n" + std::string(kStreamedChat);
  }

  static std::string anonRequest(std::uint16_t port, int n) {
    std::string body = R"({"machineId":"m-)" + std::to_string(n) + R"(","cliVersion":"0.3.0"})";
    return "POST " + std::string(ts::kAnonSessionsPath) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  void bigDownloads() {
    std::vector<double> with, without, ratios;
    const std::vector<std::string> auth{"Authorization: Bearer " + std::string(kApiKey)};
    for (int round = 0; round < kRounds; ++round) {
      // Taking turns at going first evens out a machine that gets busier.
      double w = 0, wo = 0;
      if (round % 2 == 0) {
        w = bench::curlDownload(with_.publicURL + "/v1/completions", auth, kBigPrompt, kBigBody);
        wo = bench::curlDownload(without_.publicURL + "/v1/completions", auth, kBigPrompt, kBigBody);
      } else {
        wo = bench::curlDownload(without_.publicURL + "/v1/completions", auth, kBigPrompt, kBigBody);
        w = bench::curlDownload(with_.publicURL + "/v1/completions", auth, kBigPrompt, kBigBody);
      }
      if (w <= 0 || wo <= 0) return;
      with.push_back(w);
      without.push_back(wo);
      ratios.push_back(w / wo);
    }
    const double size = double(kBigBody >> 20);
    std::printf("   %.0f MiB to curl: with %.3f s (%.0f MiB/s), without %.3f s (%.0f MiB/s), medians of %d\n", size,
                median(with), size / median(with), median(without), size / median(without), kRounds);
    std::printf("   ratio with/without %.3f (goal <= %.2f, %s; runs%s)\n", median(ratios), kOverheadGoal,
                verdict(median(ratios), kOverheadGoal), runs(ratios, "%.3f").c_str());
  }

  // CPU seconds of relay and agent per 100,000 events while kTokenStreams
  // streams run at once through `t`; -1 when a stream failed to start.
  double tokenRun(bench::Tunnel& t, int& intact, double& wall) {
    static const std::string expected = expectedStream();
    asio::io_context io;
    net::HttpClient client(io.get_executor());
    Context ctx = Context::root(io.get_executor());
    intact = 0;
    const double cpu0 = t.cpu();
    auto start = Clock::now();
    runToEnd(io, [&]() -> asio::awaitable<void> {
      Event allDone(io.get_executor());
      int running = kTokenStreams;
      for (int i = 0; i < kTokenStreams; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              net::HttpRequest r;
              r.method = "POST";
              r.url = t.publicURL + "/v1/chat/completions";
              r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(kApiKey)}};
              r.body = net::body_from_string(std::string(kStreamedChat));
              auto response = co_await client.send(ctx, std::move(r));
              if (response && response->status() == 200) {
                auto body = co_await response->read_all(ctx, 4 << 20);
                if (body && *body == expected) ++intact;
              }
              if (--running == 0) allDone.set();
            },
            asio::detached);
      }
      co_await allDone.wait(ctx);
    }());
    wall = seconds(Clock::now() - start);
    const double events = double(kTokenStreams) * kTokenEvents;
    return (t.cpu() - cpu0) * 100'000 / events;
  }

  void tokenStreams() {
    std::vector<double> with, without, ratios, wallsWith, wallsWithout;
    std::vector<double> intactWith, intactWithout;
    for (int round = 0; round < kRounds; ++round) {
      int iw = 0, iwo = 0;
      double ww = 0, wwo = 0, w = 0, wo = 0;
      if (round % 2 == 0) {
        w = tokenRun(with_, iw, ww);
        wo = tokenRun(without_, iwo, wwo);
      } else {
        wo = tokenRun(without_, iwo, wwo);
        w = tokenRun(with_, iw, ww);
      }
      with.push_back(w);
      without.push_back(wo);
      ratios.push_back(wo > 0 ? w / wo : -1);
      wallsWith.push_back(ww);
      wallsWithout.push_back(wwo);
      intactWith.push_back(iw);
      intactWithout.push_back(iwo);
    }
    std::printf("   %d streams x %d events: CPU of relay and agent per 100,000 events with %.3f s, without %.3f s; "
                "wall with %.2f s, without %.2f s; medians of %d\n",
                kTokenStreams, kTokenEvents, median(with), median(without), median(wallsWith), median(wallsWithout),
                kRounds);
    std::printf("   ratio with/without %.3f (goal <= %.2f, %s; runs%s)\n", median(ratios), kOverheadGoal,
                verdict(median(ratios), kOverheadGoal), runs(ratios, "%.3f").c_str());
    std::printf("   intact streams with%s, without%s of %d (goal: all)\n", runs(intactWith, "%.0f").c_str(),
                runs(intactWithout, "%.0f").c_str(), kTokenStreams);
  }

  test::TempDir tmp_;
  std::unique_ptr<test::FakeHttpServer> model_;
  bench::Tunnel with_, without_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1) kBigBody = std::strtoull(argv[1], nullptr, 10) << 20;
  std::printf("(harlune-relay and harlune agents as processes; model server, hostile agent and callers in this "
              "process)\n");
  Bench bench;
  bench.oneByteFrames();
  bench.anonymousSessions();
  bench.flowControlCost();
  return 0;
}
