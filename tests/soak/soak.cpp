// The tunnel under mixed traffic for a set time: harlune-relay, one harlune
// agent and a model server on loopback, with callers that stream chats,
// send small requests, download and upload pattern-checked bodies and give
// up mid-stream. Every 30 s it prints the failures so far and the relay's
// and agent's resident memory and open descriptors; at the end a verdict.
//
//   harlune_soak <minutes>     (make soak MINUTES=N)
//
// Exit status 0 when every request did what it should and both programs
// still run with no more descriptors than after the first minute's warm-up
// allows; 1 otherwise. All traffic stays on 127.0.0.1.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "support/byte_pattern.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_servers.hpp"
#include "support/fake_streaming_server.hpp"
#include "support/process_stats.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_processes.hpp"

namespace {

using namespace harlune;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAgentToken = "soak-agent-token-0123456789abcdef";
constexpr std::string_view kApiKey = "soak-api-key-0123456789abcdef";
constexpr std::string_view kModel = "soak-model";
constexpr int kCallers = 8;
constexpr int kEvents = 20;
constexpr std::uint64_t kDownload = 4 << 20;
constexpr std::uint64_t kUpload = 8 << 20;
constexpr auto kReportEvery = 30s;
// One request may take this long before it counts as hung.
constexpr auto kRequestLimit = 60s;
// Descriptors a program may gain over the run without it being a leak:
// pooled connections and the like.
constexpr std::uint64_t kDescriptorSlack = 16;

enum Kind { Streamed, Small, Download, Upload, Abort, kKinds };
constexpr std::array<const char*, kKinds> kKindNames = {"streamed", "small", "download", "upload", "abort"};

std::vector<std::string> events() {
  std::vector<std::string> out;
  for (int i = 0; i < kEvents; ++i) out.push_back(R"({"choices":[{"delta":{"content":"tok)" + std::to_string(i) + R"("}}]})");
  return out;
}

// The model server keeps no bodies (uploads would pile up over a long run),
// so what a request wants is in its query: the pattern's seed of a
// download, and whether a chat is streamed.
test::FakeReply modelServer(const test::RecordedRequest& r) {
  static const std::vector<std::string> streamed = events();
  const std::string_view target = r.target;
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string_view query = target.substr(path.size());
  if (r.method == "POST" && path == "/v1/completions") {
    test::FakeReply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.generatedBytes = kDownload;
    auto at = query.find("seed=");
    reply.patternSeed = at == std::string_view::npos ? 0 : std::strtoull(std::string(query.substr(at + 5)).c_str(), nullptr, 10);
    return reply;
  }
  if (r.method == "POST" && path == "/v1/chat/completions") {
    if (query.find("stream=1") != std::string_view::npos) return test::sse_reply(streamed);
    return test::FakeReply::json(200, R"({"choices":[{"message":{"content":"hi"}}]})");
  }
  if (r.method == "POST" && path == "/v1/embeddings") {
    return test::FakeReply::json(r.complete ? 200 : 400, "{\"bytes\":" + std::to_string(r.bodySize) + "}");
  }
  return test::model_server_reply(test::openai_spec({std::string(kModel)}), r);
}

struct Tally {
  std::array<std::uint64_t, kKinds> ok{};
  std::array<std::uint64_t, kKinds> failed{};
  std::uint64_t printed = 0;
};

class Soak {
 public:
  Soak(asio::io_context& io, std::string publicURL) : io_(io), publicURL_(std::move(publicURL)) {}

  // One caller: request after request, the kind taking turns, until `end`.
  asio::awaitable<void> caller(int id, Clock::time_point end) {
    for (std::uint64_t n = 0; Clock::now() < end; ++n) {
      Kind kind = static_cast<Kind>((n + static_cast<std::uint64_t>(id)) % kKinds);
      std::uint64_t seed = (static_cast<std::uint64_t>(id) << 32) | n;
      Context ctx = root_.with_timeout(kRequestLimit);
      std::string failure = co_await once(ctx, kind, seed);
      if (failure.empty()) {
        ++tally_.ok[kind];
      } else {
        ++tally_.failed[kind];
        // The first failures in full; after that the counts tell.
        if (tally_.printed++ < 50) std::printf("FAIL %s (caller %d): %s\n", kKindNames[kind], id, failure.c_str());
      }
    }
  }

  const Tally& tally() const { return tally_; }
  Context& root() { return root_; }

 private:
  net::HttpRequest post(std::string path, std::string body) {
    net::HttpRequest r;
    r.method = "POST";
    r.url = publicURL_ + path;
    r.headers = {{"Authorization", "Bearer " + std::string(kApiKey)}, {"Content-Type", "application/json"}};
    r.body = net::body_from_string(std::move(body));
    return r;
  }

  // One request of `kind`: "" when it went as it should, else what went wrong.
  asio::awaitable<std::string> once(Context ctx, Kind kind, std::uint64_t seed) {
    const std::string model = std::string(kModel);
    net::HttpRequest request;
    switch (kind) {
      case Streamed:
      case Abort:
        request = post("/v1/chat/completions?stream=1", R"({"model":")" + model + R"(","stream":true,"messages":[]})");
        break;
      case Small:
        request = post("/v1/chat/completions", R"({"model":")" + model + R"(","messages":[]})");
        break;
      case Download:
        request = post("/v1/completions?seed=" + std::to_string(seed), R"({"model":")" + model + R"(","prompt":"seed )" + std::to_string(seed) + R"("})");
        break;
      case Upload: {
        request = post("/v1/embeddings", "");
        const std::string prefix = R"({"model":")" + model + R"(","input":")";
        request.body = test::pattern_body(prefix, seed, kUpload, R"("})");
        break;
      }
      case kKinds:
        co_return std::string("no such kind");
    }
    auto response = co_await client_.send(ctx, std::move(request));
    if (!response) co_return "send: " + response.error().message();
    if (response->status() != 200) co_return "status " + std::to_string(response->status());
    if (kind == Abort) {
      auto piece = co_await response->read(ctx);
      if (!piece || piece->empty()) co_return std::string("no first event");
      response->close();
      co_return std::string();
    }
    test::PatternCheck check(seed);
    std::string body;
    for (;;) {
      auto piece = co_await response->read(ctx);
      if (!piece) co_return "cut: " + piece.error().message();
      if (piece->empty()) break;
      if (kind == Download) {
        if (!check.feed(*piece)) co_return check.error();
      } else if (body.size() < (1 << 20)) {
        body.append(*piece);
      }
    }
    switch (kind) {
      case Streamed: {
        std::size_t n = 0;
        for (std::size_t at = body.find("data: "); at != std::string::npos; at = body.find("data: ", at + 1)) ++n;
        if (n != kEvents) co_return std::to_string(n) + " events of " + std::to_string(kEvents);
        break;
      }
      case Download:
        if (check.size() != kDownload) co_return "download ended after " + std::to_string(check.size()) + " bytes";
        break;
      case Upload: {
        std::uint64_t total = kUpload + std::string(R"({"model":")").size() + model.size() +
                              std::string(R"(","input":")").size() + 2;
        if (body != "{\"bytes\":" + std::to_string(total) + "}") co_return "upload answered " + body;
        break;
      }
      default:
        if (body.empty()) co_return std::string("empty answer");
    }
    co_return std::string();
  }

  asio::io_context& io_;
  std::string publicURL_;
  net::HttpClient client_{io_.get_executor()};
  Context root_ = Context::root(io_.get_executor());
  Tally tally_;
};

struct Usage {
  std::uint64_t rss = 0, fds = 0;
};

Usage usage(int pid) {
  return Usage{test::resident_bytes(pid).value_or(0), test::open_descriptors(pid).value_or(0)};
}

void report(double minutes, const Tally& t, Usage relay, Usage agent) {
  std::uint64_t ok = 0, failed = 0;
  for (int k = 0; k < kKinds; ++k) {
    ok += t.ok[k];
    failed += t.failed[k];
  }
  std::printf("[%6.1f min] ok %llu, failed %llu (", minutes, (unsigned long long)ok, (unsigned long long)failed);
  for (int k = 0; k < kKinds; ++k) {
    std::printf("%s%s %llu/%llu", k ? ", " : "", kKindNames[k], (unsigned long long)t.failed[k],
                (unsigned long long)(t.ok[k] + t.failed[k]));
  }
  std::printf("); relay %.1f MiB %llu fds; agent %.1f MiB %llu fds\n", double(relay.rss) / 1048576.0,
              (unsigned long long)relay.fds, double(agent.rss) / 1048576.0, (unsigned long long)agent.fds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = argc > 1 ? std::strtod(argv[1], nullptr) : 1;
  if (!(minutes > 0) || minutes > 24 * 60) {
    std::fprintf(stderr, "usage: harlune_soak <minutes>  (more than 0, at most a day)\n");
    return 2;
  }
  test::TempDir tmp;
  test::FakeHttpServer::Options options;
  options.keepBodies = false;
  test::FakeHttpServer model(modelServer, options);
  tmp.write("relay.json", R"({"limits":{"maxStreams":64},"workspaces":[{"id":"soak","agentTokens":[")" +
                              std::string(kAgentToken) + R"("],"apiKeys":[")" + std::string(kApiKey) + R"("]}]})");
  test::RelayProcess relay = test::start_relay(HARLUNE_RELAY_BINARY, tmp.file("relay.json"), 0, 60s);
  if (relay.url.empty()) {
    std::printf("soak: FAIL (harlune-relay did not start: %s)\n", relay.process->err().c_str());
    return 1;
  }
  test::AgentLaunch launch{.dir = tmp.file("agent"),
                           .server = relay.url,
                           .machineID = "soak-machine",
                           .token = std::string(kAgentToken),
                           .providers = {model.base_url()},
                           .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::duration<double, std::ratio<60>>(minutes) + 10min)};
  auto agent = test::launch_agent(HARLUNE_BINARY, launch);
  auto online = test::wait_online(*agent, 60s);
  if (!online) {
    std::printf("soak: FAIL (the agent did not come online: %s)\n", agent->out().c_str());
    return 1;
  }

  asio::io_context io;
  Soak soak(io, online->publicURL);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::ratio<60>>(minutes));
  int running = kCallers;
  for (int id = 0; id < kCallers; ++id) {
    asio::co_spawn(io, [&soak, &running, id, end]() -> asio::awaitable<void> {
      co_await soak.caller(id, end);
      --running;
    }, asio::detached);
  }
  // Reports every 30 s; the descriptors after the first report are the
  // baseline (everything is warmed up by then).
  std::optional<Usage> relayBase, agentBase;
  Usage relayNow, agentNow;
  bool reporting = true;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      bool finished = !co_await soak.root().sleep(kReportEvery) || running == 0;
      relayNow = usage(relay.process->pid());
      agentNow = usage(agent->pid());
      if (!relayBase) relayBase = relayNow, agentBase = agentNow;
      report(std::chrono::duration<double, std::ratio<60>>(Clock::now() - start).count(), soak.tally(), relayNow, agentNow);
      if (finished) break;
    }
    reporting = false;
  }, asio::detached);
  // Bounded: the callers stop starting requests at the end, and each request
  // has its own limit; the loop ends when they and the reporter are done.
  const auto hardEnd = end + kRequestLimit + kReportEvery;
  while ((running > 0 || reporting) && Clock::now() < hardEnd) {
    io.run_one_for(1s);
    if (running == 0 && reporting) soak.root().cancel();
  }

  relayNow = usage(relay.process->pid());
  agentNow = usage(agent->pid());
  report(std::chrono::duration<double, std::ratio<60>>(Clock::now() - start).count(), soak.tally(), relayNow, agentNow);
  std::uint64_t failed = 0;
  for (std::uint64_t f : soak.tally().failed) failed += f;
  std::vector<std::string> problems;
  if (running > 0) problems.push_back(std::to_string(running) + " caller(s) hung");
  if (failed > 0) problems.push_back(std::to_string(failed) + " failed request(s)");
  if (relayBase && relayNow.fds > relayBase->fds + kDescriptorSlack) {
    problems.push_back("relay descriptors grew from " + std::to_string(relayBase->fds) + " to " + std::to_string(relayNow.fds));
  }
  if (agentBase && agentNow.fds > agentBase->fds + kDescriptorSlack) {
    problems.push_back("agent descriptors grew from " + std::to_string(agentBase->fds) + " to " + std::to_string(agentNow.fds));
  }
  if (relayNow.fds == 0) problems.push_back("the relay is gone");
  if (agentNow.fds == 0) problems.push_back("the agent is gone");
  if (problems.empty()) {
    std::printf("soak: PASS (%.1f minutes)\n", minutes);
    return 0;
  }
  std::string why;
  for (const auto& p : problems) why += (why.empty() ? "" : "; ") + p;
  std::printf("soak: FAIL (%s)\n", why.c_str());
  return 1;
}
