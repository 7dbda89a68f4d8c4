// The tunnel end to end, with real processes: harlune-relay and ten harlune
// agents on loopback, all serving one endpoint of a loopback model server
// that runs on a thread of this process. Prints figures; never fails.
//
//   1. 1 GiB from the model server through relay and agent to curl on the
//      public URL, against curl straight from the model server
//      (goal: relayed / direct <= 2.5).
//   2. 5,000 small chat requests one at a time, relayed and direct taking
//      turns (goal: the relay and agent add <= 0.3 ms to the median and
//      <= 2 ms to the 99th percentile).
//   3. 1,000 concurrent streamed chat requests spread over the ten agents
//      (goal: all complete intact; the relay's peak RSS <= 64 MiB).
//
// Each figure is measured three times and the median printed; the machine
// may be busy, so only figures from the same run are compared.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/event.hpp"
#include "curl_download.hpp"
#include "net/http_client.hpp"
#include "protocol/tunnel_server.hpp"
#include "run_to_end.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_servers.hpp"
#include "support/fake_streaming_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_processes.hpp"

namespace {

using namespace harlune;
using bench::runToEnd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kAgentToken = "bench-agent-token-0123456789abcdef";
constexpr std::string_view kApiKey = "bench-api-key-0123456789abcdef";
constexpr std::string_view kModel = "bench-model";
constexpr int kAgents = 10;
constexpr int kRounds = 3;

std::uint64_t kBigBody = 1ull << 30;  // `bench_relay <MiB>` picks another size
constexpr int kSmallRequests = 5000;
constexpr int kConcurrent = 1000;
constexpr int kEventsPerStream = 20;

constexpr std::string_view kSmallAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","model":"bench-model","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})";
constexpr std::string_view kBigPrompt = R"({"model":"bench-model","prompt":"big"})";
constexpr std::string_view kSmallChat = R"({"model":"bench-model","messages":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kStreamedChat =
    R"({"model":"bench-model","stream":true,"messages":[{"role":"user","content":"hi"}]})";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::vector<std::string> streamEvents() {
  std::vector<std::string> events;
  for (int i = 0; i < kEventsPerStream; ++i) {
    events.push_back(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"tok)" +
                     std::to_string(i) + R"("}}]})");
  }
  return events;
}

// The model server: 1 GiB for the big prompt, a short answer or a stream
// of events for chats, and the model list for the agents' discovery.
test::FakeReply modelServer(const test::RecordedRequest& r) {
  static const std::vector<std::string> events = streamEvents();
  if (r.method == "POST" && r.target == "/v1/completions") {
    test::FakeReply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.generatedBytes = kBigBody;
    return reply;
  }
  if (r.method == "POST" && r.target == "/v1/chat/completions") {
    if (r.body.find("\"stream\":true") != std::string::npos) return test::sse_reply(events);
    return test::FakeReply::json(200, std::string(kSmallAnswer));
  }
  return test::model_server_reply(test::openai_spec({std::string(kModel)}), r);
}

net::HttpRequest post(const std::string& url, std::string_view body, bool auth) {
  net::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  if (auth) r.headers.emplace_back("Authorization", "Bearer " + std::string(kApiKey));
  r.body = net::body_from_string(std::string(body));
  return r;
}

// Peak and current resident set of a process, in MiB.
double statusMiB(int pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return -1;
}
// Starts a new peak for VmHWM (Linux: "5" to clear_refs).
void resetPeak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

class Bench {
 public:
  bool start() {
    test::FakeHttpServer::Options options;
    model_ = std::make_unique<test::FakeHttpServer>(modelServer, options);
    // curl on a busy machine can fall a few MiB behind an agent reading a
    // loopback server, and the default stream buffer would then cut it: the
    // download figure is measured with room for that.
    tmp_.write("relay.json", R"({"limits":{"maxStreams":128,"streamBufferBytes":67108864},"workspaces":[{"id":"bench","agentTokens":[")" +
                                 std::string(kAgentToken) + R"("],"apiKeys":[")" + std::string(kApiKey) + R"("]}]})");
    relay_ = test::start_relay(HARLUNE_RELAY_BINARY, tmp_.file("relay.json"), 0, 60s);
    if (relay_.url.empty()) {
      std::printf("harlune-relay did not start: %s\n", relay_.process->err().c_str());
      return false;
    }
    for (int i = 0; i < kAgents; ++i) {
      test::AgentLaunch launch{.dir = tmp_.file("agent-" + std::to_string(i)),
                               .server = relay_.url,
                               .name = "bench-" + std::to_string(i),
                               .machineID = "bench-machine-" + std::to_string(i),
                               .token = std::string(kAgentToken),
                               .providers = {model_->base_url()}};
      agents_.push_back(test::launch_agent(HARLUNE_BINARY, launch));
    }
    for (auto& agent : agents_) {
      auto online = test::wait_online(*agent, 60s);
      if (!online) {
        std::printf("an agent did not come online: %s %s\n", agent->out().c_str(), agent->err().c_str());
        return false;
      }
      publicURL_ = online->publicURL;
    }
    // Every machine has announced its model once the relay's table says so.
    if (!waitMachines()) {
      std::printf("the relay never counted %d machines online\n", kAgents);
      return false;
    }
    return true;
  }

  ~Bench() {
    agents_.clear();
    relay_.process.reset();
  }

  // Figure 1.
  void bigDownload() {
    std::printf("== %llu MiB through relay and agent to curl, against curl from the model server (goal: ratio <= 2.5)\n",
                (unsigned long long)(kBigBody >> 20));
    std::vector<double> direct, relayed, ratios;
    for (int round = 0; round < kRounds; ++round) {
      double d = curl(model_->url("/v1/completions"), false);
      double r = curl(publicURL_ + "/v1/completions", true);
      if (d <= 0 || r <= 0) return;
      direct.push_back(d);
      relayed.push_back(r);
      ratios.push_back(r / d);
    }
    std::printf("   direct  %.3f s (%.0f MiB/s), median of %d\n", median(direct), double(kBigBody >> 20) / median(direct),
                kRounds);
    std::printf("   relayed %.3f s (%.0f MiB/s), median of %d\n", median(relayed),
                double(kBigBody >> 20) / median(relayed), kRounds);
    std::printf("   ratio relayed/direct %.2f (goal <= 2.5; runs %.2f %.2f %.2f)\n", median(ratios), ratios[0], ratios[1],
                ratios[2]);
  }

  // Figure 2.
  void smallRequests() {
    std::printf("== %d small chat requests one at a time, relayed and direct in turn (goals: added median <= 0.3 ms, "
                "added p99 <= 2 ms)\n",
                kSmallRequests);
    std::vector<double> addedMedian, addedP99, directMedian, directP99;
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
      asio::io_context io;
      net::HttpClient client(io.get_executor());
      Context ctx = Context::root(io.get_executor());
      std::vector<double> direct, relayed;
      runToEnd(io, [&]() -> asio::awaitable<void> {
        auto once = [&](std::string url, bool auth) -> asio::awaitable<double> {
          auto start = Clock::now();
          auto response = co_await client.send(ctx, post(url, kSmallChat, auth));
          if (!response || response->status() != 200) co_return -1;
          auto body = co_await response->read_all(ctx, 1 << 20);
          if (!body || *body != kSmallAnswer) co_return -1;
          co_return seconds(Clock::now() - start) * 1000;
        };
        // A first exchange each way opens the kept-alive connections.
        co_await once(model_->url("/v1/chat/completions"), false);
        co_await once(publicURL_ + "/v1/chat/completions", true);
        for (int i = 0; i < kSmallRequests; ++i) {
          double d = co_await once(model_->url("/v1/chat/completions"), false);
          double r = co_await once(publicURL_ + "/v1/chat/completions", true);
          if (d < 0 || r < 0) {
            ++failures;
            continue;
          }
          direct.push_back(d);
          relayed.push_back(r);
        }
      }());
      directMedian.push_back(median(direct));
      directP99.push_back(percentile(direct, 0.99));
      addedMedian.push_back(median(relayed) - median(direct));
      addedP99.push_back(percentile(relayed, 0.99) - percentile(direct, 0.99));
    }
    if (failures) std::printf("   %d exchanges failed\n", failures);
    std::printf("   direct median %.3f ms, p99 %.3f ms\n", median(directMedian), median(directP99));
    std::printf("   added median %.3f ms (goal <= 0.3; runs %.3f %.3f %.3f)\n", median(addedMedian), addedMedian[0],
                addedMedian[1], addedMedian[2]);
    std::printf("   added p99    %.3f ms (goal <= 2; runs %.3f %.3f %.3f)\n", median(addedP99), addedP99[0],
                addedP99[1], addedP99[2]);
  }

  // Figure 3.
  void concurrentStreams() {
    std::printf("== %d concurrent streamed requests over %d agents (goals: all intact, relay peak RSS <= 64 MiB)\n",
                kConcurrent, kAgents);
    std::string expected;
    for (const std::string& e : streamEvents()) expected += test::sse_event(e);
    const int relayPid = relay_.process->pid();
    std::vector<double> peaks, walls;
    std::vector<int> intacts;
    for (int round = 0; round < kRounds; ++round) {
      resetPeak(relayPid);
      asio::io_context io;
      net::HttpClient client(io.get_executor());
      Context ctx = Context::root(io.get_executor());
      int intact = 0, running = kConcurrent;
      auto start = Clock::now();
      runToEnd(io, [&]() -> asio::awaitable<void> {
        Event allDone(io.get_executor());
        for (int i = 0; i < kConcurrent; ++i) {
          asio::co_spawn(
              io,
              [&]() -> asio::awaitable<void> {
                auto response = co_await client.send(ctx, post(publicURL_ + "/v1/chat/completions", kStreamedChat, true));
                if (response && response->status() == 200) {
                  auto body = co_await response->read_all(ctx, 1 << 20);
                  if (body && *body == expected) ++intact;
                }
                if (--running == 0) allDone.set();
              },
              asio::detached);
        }
        co_await allDone.wait(ctx);
      }());
      walls.push_back(seconds(Clock::now() - start));
      peaks.push_back(statusMiB(relayPid, "VmHWM:"));
      intacts.push_back(intact);
    }
    std::printf("   intact %d, %d, %d of %d (goal: all)\n", intacts[0], intacts[1], intacts[2], kConcurrent);
    std::printf("   wall %.3f s, median of %d\n", median(walls), kRounds);
    std::printf("   relay peak RSS %.1f MiB (goal <= 64; runs %.1f %.1f %.1f; %.1f MiB now)\n", median(peaks), peaks[0],
                peaks[1], peaks[2], statusMiB(relayPid, "VmRSS:"));
    // How the relay spread the requests: the machine of each request line.
    std::map<std::string, int> perMachine;
    for (const auto& e : test::events_of(*relay_.process, {{"event", "request"}})) {
      if (const auto* m = e.if_contains("machine"); m && m->is_string() && !m->get_string().empty()) {
        ++perMachine[std::string(m->get_string())];
      }
    }
    std::string spread;
    for (const auto& [machine, n] : perMachine) spread += " " + std::to_string(n);
    std::printf("   requests per machine over the whole run:%s\n", spread.c_str());
  }

 private:
  // Seconds curl takes to fetch the big answer, or -1.
  double curl(const std::string& url, bool auth) {
    std::vector<std::string> headers;
    if (auth) headers.push_back("Authorization: Bearer " + std::string(kApiKey));
    return bench::curlDownload(url, headers, kBigPrompt, kBigBody);
  }

  // Waits until the relay counts every agent online and lists the model
  // they announce.
  bool waitMachines() {
    asio::io_context io;
    net::HttpClient client(io.get_executor());
    Context ctx = Context::root(io.get_executor());
    bool ok = false;
    runToEnd(io, [&]() -> asio::awaitable<void> {
      auto get = [&](std::string url, net::HeaderList headers) -> asio::awaitable<std::string> {
        net::HttpRequest r;
        r.url = std::move(url);
        r.headers = std::move(headers);
        auto response = co_await client.send(ctx, std::move(r));
        if (!response || response->status() != 200) co_return std::string();
        auto body = co_await response->read_all(ctx, 1 << 20);
        co_return body ? *body : std::string();
      };
      const std::string online = "\"online\":" + std::to_string(kAgents);
      for (auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
        // The endpoint list takes the agent token the way agents send it.
        net::HeaderList agentAuth{{std::string(protocol::tunnel_server::kHeaderToken), std::string(kAgentToken)}};
        net::HeaderList callerAuth{{"Authorization", "Bearer " + std::string(kApiKey)}};
        std::string endpoints = co_await get(relay_.url + "/v1/agent/endpoints", std::move(agentAuth));
        std::string models = co_await get(publicURL_ + "/v1/models", std::move(callerAuth));
        if (endpoints.find(online) != std::string::npos && models.find(kModel) != std::string::npos) {
          ok = true;
          co_return;
        }
        co_await ctx.sleep(100ms);
      }
    }());
    return ok;
  }

  test::TempDir tmp_;
  std::unique_ptr<test::FakeHttpServer> model_;
  test::RelayProcess relay_;
  std::vector<std::unique_ptr<test::RunningBinary>> agents_;
  std::string publicURL_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1) kBigBody = std::strtoull(argv[1], nullptr, 10) << 20;
  std::printf("(harlune-relay and %d harlune agents as processes; model server and callers in this process)\n", kAgents);
  Bench bench;
  if (!bench.start()) return 0;
  bench.bigDownload();
  bench.smallRequests();
  bench.concurrentStreams();
  return 0;
}
