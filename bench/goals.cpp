// The tunnel's speed and memory goals, each figure printed beside its goal
// and its baseline measured in the same run, with PASS or MISS. Never
// fails. Every figure is the median of several runs, shown with the runs'
// min and max; paths take turns at going first so that a machine growing
// busier does not load one of them alone.
//
//   Bulk: a 1 GiB answer downloaded by curl straight from the model server,
//   through one plain forwarding hop and two chained ones (socat, 1 MiB
//   buffers: the floor, a hop that only copies bytes), through the agent
//   (goal: time <= 1.3x one plain hop; agent CPU <= 0.6 s per GiB) and
//   through relay and agent (goal: time <= 1.3x two plain hops; relay and
//   agent CPU each <= 0.6 s per GiB).
//
//   Uploads: a 64 MiB request body sent by curl through relay and agent
//   (goal: >= 50% of curl's direct rate), and by the HTTP client from
//   memory straight to the server (goal: curl's rate).
//
//   Small requests, one at a time: what the agent adds to the median and
//   p99 (goals <= 0.08 ms, <= 0.5 ms) and what relay and agent add (goals
//   <= 0.2 ms, <= 1 ms), against direct requests from the same client.
//
//   Token streams: 64 concurrent server-sent event streams of 2,000 events
//   through relay and agent, one event every 2 ms on each (500 tokens a
//   second, faster than models write): CPU of relay and agent per 100,000
//   events (goal <= 0.8 s, the agent's share <= 0.4 s), and each event's
//   way from the model server's write to the caller's read (goal: median
//   <= 1 ms; p99 shown).
//
//   Memory: the agent's peak RSS with those 64 streams (goal <= 24 MiB), the
//   relay's with 1,000 concurrent streams over ten agents (goal <= 64 MiB).
//
// Relay and agents run as child processes (the real programs; the agent
// alone is this program started with --agent, see agent_peer.hpp), so the
// CPU time and memory read from /proc are each program's own. The model
// server, socat's hops and all callers are outside them.
//
// `bench_goals [bulk|uploads|small|streams|memory]...` runs only those parts;
// HARLUNE_BENCH_QUICK=1 makes every part small, to check that it works.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_peer.hpp"
#include "base/event.hpp"
#include "curl_download.hpp"
#include "descriptor_limit.hpp"
#include "model_server.hpp"
#include "net/http_client.hpp"
#include "relay_tunnel.hpp"
#include "run_to_end.hpp"
#include "socat_hop.hpp"
#include "stats.hpp"
#include "support/process_stats.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace harlune;
using namespace std::chrono_literals;
using bench::atLeast;
using bench::atMost;
using bench::format;
using bench::goalLine;
using bench::infoLine;
using bench::runToEnd;
using bench::Samples;
using bench::spread;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1 << 20;
constexpr double kGiB = 1 << 30;

// How much each part does; HARLUNE_BENCH_QUICK=1 shrinks it all.
struct Sizes {
  int rounds = 5;
  std::uint64_t bulk = 1ull << 30;
  std::uint64_t upload = 64ull << 20;  // the relay's default body limit, reached exactly
  int smallRequests = 5000;
  int streams = 64;
  bench::StreamRequest stream{2000, 2000us};
  int memoryStreams = 1000;
  int memoryAgents = 10;
  // Long enough (1 s) that all of them are open at once.
  bench::StreamRequest memoryStream{100, 10000us};
  int memoryRounds = 3;
};

Sizes sizes() {
  Sizes s;
  if (!bench::quickMode()) return s;
  s.rounds = 3;
  s.bulk = 64ull << 20;
  s.upload = 8ull << 20;
  s.smallRequests = 300;
  s.stream = {200, 2000us};
  s.memoryStreams = 200;
  s.memoryAgents = 2;
  s.memoryStream = {20, 10000us};
  return s;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs each of `paths` once per round, the first of them a different one
// each round.
void takeTurns(int round, const std::vector<std::function<void()>>& paths) {
  for (std::size_t i = 0; i < paths.size(); ++i) paths[(i + std::size_t(round)) % paths.size()]();
}

class Goals {
 public:
  Goals() : s_(sizes()), model_(s_.bulk) {}

  bool start() {
    if (!model_.ok()) {
      std::printf("the model server did not start\n");
      return false;
    }
    hop1_.emplace(model_.port());
    if (!hop1_->ok()) return false;
    hop2_.emplace(hop1_->port());
    if (!hop2_->ok()) return false;
    if (!rig_.start({model_.base()})) {
      std::printf("the agent did not connect to the peer\n");
      return false;
    }
    if (!bench::startTunnel(tunnel_, tmp_, "goals", R"("maxStreams":128)", {model_.base()}, bench::kBenchModel)) {
      return false;
    }
    // The upload: a JSON request whose model the relay routes by, padded to size.
    const std::string prefix = R"({"model":"bench-model","input":")";
    const std::string suffix = R"("})";
    uploadBody_ = prefix + std::string(s_.upload - prefix.size() - suffix.size(), 'a') + suffix;
    tmp_.write("upload.json", uploadBody_);
    return true;
  }

  // Goals 1 to 3: bulk answers against the direct download and the floor.
  void bulk() {
    const double mib = double(s_.bulk) / kMiB;
    const double gib = double(s_.bulk) / kGiB;
    std::printf("== Bulk: a %.0f MiB answer, curl (or the tunnel peer) reading it; median of %d runs [min..max]\n", mib,
                s_.rounds);
    Samples direct, hop1, hop2, agent, agentCPU, relayed, relayedRelayCPU, relayedAgentCPU;
    const std::string path = "/v1/completions";
    auto curl = [&](const std::string& url, const std::vector<std::string>& headers, Samples& into) {
      const double t = bench::curlDownload(url, headers, bench::kBulkPrompt, s_.bulk);
      into.add(t);
    };
    std::uint32_t id = 100;
    for (int round = 0; round < s_.rounds; ++round) {
      takeTurns(round, {
          [&] { curl(model_.url(path), {}, direct); },
          [&] { curl(hop1_->url(path), {}, hop1); },
          [&] { curl(hop2_->url(path), {}, hop2); },
          [&] {
            const double cpu0 = rig_.agent.cpu();
            const auto t0 = Clock::now();
            auto got = rig_.peer.loop.run(rig_.exchange(++id, "POST", path, rig_.agent.ids.at(0), bench::kBulkPrompt),
                                          600s);
            const double t = seconds(Clock::now() - t0);
            if (!got || *got != s_.bulk) std::printf("   the agent delivered %llu bytes\n", got ? (unsigned long long)*got : 0ull);
            agent.add(got && *got == s_.bulk ? t : -1);
            agentCPU.add((rig_.agent.cpu() - cpu0) / gib);
          },
          [&] {
            const double relay0 = tunnel_.relayCPU(), agent0 = tunnel_.agentsCPU();
            curl(tunnel_.publicURL + path, {bench::apiKeyHeader()}, relayed);
            relayedRelayCPU.add((tunnel_.relayCPU() - relay0) / gib);
            relayedAgentCPU.add((tunnel_.agentsCPU() - agent0) / gib);
          },
      });
    }
    auto rate = [&](const Samples& t) { return format("%.0f MiB/s", t.median() > 0 ? mib / t.median() : 0); };
    infoLine("direct (curl <- model server)", spread(direct, "%.3f", "s"), rate(direct));
    infoLine("floor: 1 plain hop (socat)", spread(hop1, "%.3f", "s"),
             rate(hop1) + "; " + format("%.2fx direct", bench::ratios(hop1, direct).median()));
    infoLine("floor: 2 plain hops (socat, socat)", spread(hop2, "%.3f", "s"),
             rate(hop2) + "; " + format("%.2fx direct", bench::ratios(hop2, direct).median()));
    throughFloor("via agent: time", agent, hop1, direct, "1 hop");
    goalLine("via agent: agent CPU per GiB", spread(agentCPU, "%.3f", "s"), atMost(0.6, "<= 0.6 s"), agentCPU.median());
    throughFloor("via relay+agent: time", relayed, hop2, direct, "2 hops");
    goalLine("via relay+agent: relay CPU per GiB", spread(relayedRelayCPU, "%.3f", "s"), atMost(0.6, "<= 0.6 s"),
             relayedRelayCPU.median());
    goalLine("via relay+agent: agent CPU per GiB", spread(relayedAgentCPU, "%.3f", "s"), atMost(0.6, "<= 0.6 s"),
             relayedAgentCPU.median());
  }

  // Goal 4: uploads.
  void uploads() {
    const double mib = double(s_.upload) / kMiB;
    std::printf("== Uploads: a %.0f MiB request body; rates, median of %d runs [min..max]\n", mib, s_.rounds);
    Samples direct, relayed, client;
    const std::string path = "/v1/embeddings";
    const std::string file = tmp_.file("upload.json");
    auto rate = [&](double t) { return t > 0 ? mib / t : -1; };
    for (int round = 0; round < s_.rounds; ++round) {
      takeTurns(round, {
          [&] { direct.add(rate(bench::curlUpload(model_.url(path), {}, file, s_.upload))); },
          [&] {
            relayed.add(rate(bench::curlUpload(tunnel_.publicURL + path, {bench::apiKeyHeader()}, file, s_.upload)));
          },
          [&] { client.add(rate(clientUpload(model_.url(path)))); },
      });
    }
    infoLine("direct upload by curl", spread(direct, "%.0f", "MiB/s"));
    const Samples relayedShare = bench::ratios(relayed, direct);
    goalLine("via relay+agent by curl", spread(relayed, "%.0f", "MiB/s"), atLeast(0.5, ">= 0.5x direct"),
             relayedShare.median(), format("%.2fx direct", relayedShare.median()));
    const Samples clientShare = bench::ratios(client, direct);
    goalLine("HttpClient from memory, direct", spread(client, "%.0f", "MiB/s"), atLeast(1.0, ">= curl's rate"),
             clientShare.median(), format("%.2fx curl", clientShare.median()));
  }

  // Goal 5: small requests one at a time.
  void small() {
    std::printf("== Small requests: %d chat requests one at a time per run, each path taking turns with direct "
                "requests of the same client; median of %d runs [min..max]\n",
                s_.smallRequests, s_.rounds);
    Samples peerDirectMedian, peerDirectP99, agentMedian, agentP99;
    Samples callerDirectMedian, callerDirectP99, relayedMedian, relayedP99, hop1Median, hop1P99, hop2Median, hop2P99;
    for (int round = 0; round < s_.rounds; ++round) {
      takeTurns(round, {
          [&] {
            auto [d, a] = agentLatencies();
            addLatencies(d, a, peerDirectMedian, peerDirectP99, agentMedian, agentP99);
          },
          [&] {
            RelayedLatencies l = relayedLatencies();
            addLatencies(l.direct, l.relayed, callerDirectMedian, callerDirectP99, relayedMedian, relayedP99);
            Samples ignoredMedian, ignoredP99;
            addLatencies(l.direct, l.hop1, ignoredMedian, ignoredP99, hop1Median, hop1P99);
            addLatencies(l.direct, l.hop2, ignoredMedian, ignoredP99, hop2Median, hop2P99);
          },
      });
    }
    infoLine("direct (the peer's client) median / p99",
             spread(peerDirectMedian, "%.3f", "ms") + " / " + spread(peerDirectP99, "%.3f", "ms"));
    goalLine("agent adds to the median", spread(agentMedian, "%.3f", "ms"), atMost(0.08, "<= 0.08 ms"),
             agentMedian.median(), format("%.2fx 1 hop", bench::ratios(agentMedian, hop1Median).median()));
    goalLine("agent adds to p99", spread(agentP99, "%.3f", "ms"), atMost(0.5, "<= 0.5 ms"), agentP99.median(),
             format("%.2fx 1 hop", bench::ratios(agentP99, hop1P99).median()));
    infoLine("direct (the caller's client) median / p99",
             spread(callerDirectMedian, "%.3f", "ms") + " / " + spread(callerDirectP99, "%.3f", "ms"));
    infoLine("floor: 1 plain hop adds to the median / p99",
             spread(hop1Median, "%.3f", "ms") + " / " + spread(hop1P99, "%.3f", "ms"));
    infoLine("floor: 2 plain hops add to the median / p99",
             spread(hop2Median, "%.3f", "ms") + " / " + spread(hop2P99, "%.3f", "ms"));
    goalLine("relay+agent add to the median", spread(relayedMedian, "%.3f", "ms"), atMost(0.2, "<= 0.2 ms"),
             relayedMedian.median(), format("%.2fx 2 hops", bench::ratios(relayedMedian, hop2Median).median()));
    goalLine("relay+agent add to p99", spread(relayedP99, "%.3f", "ms"), atMost(1.0, "<= 1 ms"), relayedP99.median(),
             format("%.2fx 2 hops", bench::ratios(relayedP99, hop2P99).median()));
  }

  // Goal 6, and the agent's part of goal 7. The floor: the same streams
  // through two plain hops, which only copy bytes.
  void streams() {
    const double events = double(s_.streams) * s_.stream.events;
    std::printf("== Token streams: %d concurrent streams x %d events through relay and agent, one event every %.1f ms "
                "on each; median of %d runs [min..max]\n",
                s_.streams, s_.stream.events, double(s_.stream.gap.count()) / 1000, s_.rounds);
    Samples total, agent, relay, latencyMedian, latencyP99, agentPeak, received, floorCPU, floorLatency;
    const int relayPid = tunnel_.relayPid(), agentPid = tunnel_.agentPid();
    for (int round = 0; round < s_.rounds; ++round) {
      takeTurns(round, {[&] {
                          test::reset_peak_resident(agentPid);
                          const double relay0 = tunnel_.relayCPU(), agent0 = tunnel_.agentsCPU();
                          StreamRun run = streamRun(tunnel_.publicURL, s_.streams, s_.stream);
                          const double relayCPU = tunnel_.relayCPU() - relay0,
                                       agentCPU = tunnel_.agentsCPU() - agent0;
                          agentPeak.add(double(test::peak_resident_bytes(agentPid).value_or(0)) / kMiB);
                          relay.add(relayCPU * 100'000 / events);
                          agent.add(agentCPU * 100'000 / events);
                          total.add((relayCPU + agentCPU) * 100'000 / events);
                          latencyMedian.add(bench::median(run.latenciesMs));
                          latencyP99.add(bench::percentile(run.latenciesMs, 0.99));
                          received.add(double(run.events));
                        },
                        [&] {
                          const double before = hop1_->cpu() + hop2_->cpu();
                          StreamRun run = streamRun(hop2_->url(""), s_.streams, s_.stream);
                          // The hops' children are counted once socat has waited for them.
                          std::this_thread::sleep_for(300ms);
                          floorCPU.add((hop1_->cpu() + hop2_->cpu() - before) * 100'000 / events);
                          floorLatency.add(bench::median(run.latenciesMs));
                        }});
    }
    infoLine("events received per run", spread(received, "%.0f", ""), format("of %.0f", events));
    goalLine("relay+agent CPU per 100,000 events", spread(total, "%.3f", "s"), atMost(0.8, "<= 0.8 s"),
             total.median(), format("%.2fx floor", bench::ratios(total, floorCPU).median()));
    infoLine("floor: 2 plain hops (socat, socat) CPU", spread(floorCPU, "%.3f", "s"),
             "latency median " + spread(floorLatency, "%.3f", "ms"));
    goalLine("agent CPU per 100,000 events", spread(agent, "%.3f", "s"), atMost(0.4, "<= 0.4 s"), agent.median());
    infoLine("relay CPU per 100,000 events", spread(relay, "%.3f", "s"));
    goalLine("event latency, model server -> caller, median", spread(latencyMedian, "%.3f", "ms"),
             atMost(1.0, "<= 1 ms"), latencyMedian.median());
    infoLine("event latency p99", spread(latencyP99, "%.3f", "ms"));
    goalLine("agent peak RSS with these streams", spread(agentPeak, "%.1f", "MiB"), atMost(24, "<= 24 MiB"),
             agentPeak.median(), format("relay now %.1f MiB",
                                        double(test::resident_bytes(relayPid).value_or(0)) / kMiB));
  }

  // The relay's part of goal 7: a relay of its own with several agents,
  // since one agent runs at most maxStreams streams at once.
  void relayMemory() {
    std::printf("== Memory: %d concurrent streams of %d events over %d agents through one relay; median of %d runs "
                "[min..max]\n",
                s_.memoryStreams, s_.memoryStream.events, s_.memoryAgents, s_.memoryRounds);
    bench::Tunnel many;
    // Every caller connects from 127.0.0.1: the per-address cap (256 by
    // default) would close most of them at accept.
    if (!bench::startTunnel(many, tmp_, "memory", R"("maxStreams":128,"maxConnectionsPerAddress":4000)",
                            {model_.base()}, bench::kBenchModel,
                            s_.memoryAgents)) {
      return;
    }
    const int relayPid = many.relayPid();
    Samples peak, intact, idle;
    for (int round = 0; round < s_.memoryRounds; ++round) {
      idle.add(double(test::resident_bytes(relayPid).value_or(0)) / kMiB);
      test::reset_peak_resident(relayPid);
      StreamRun run = streamRun(many.publicURL, s_.memoryStreams, s_.memoryStream);
      peak.add(double(test::peak_resident_bytes(relayPid).value_or(0)) / kMiB);
      intact.add(run.intact);
    }
    infoLine("streams complete per run", spread(intact, "%.0f", ""), format("of %.0f", double(s_.memoryStreams)));
    goalLine("relay peak RSS", spread(peak, "%.1f", "MiB"), atMost(64, "<= 64 MiB"), peak.median(),
             format("%.1f MiB before each run", idle.median()));
  }

 private:
  struct StreamRun {
    std::vector<double> latenciesMs;
    int events = 0;  // stamped events received
    int intact = 0;  // streams that brought every event
  };

  // `count` concurrent streamed chats at `publicURL`, read by callers here.
  StreamRun streamRun(const std::string& publicURL, int count, const bench::StreamRequest& request) {
    StreamRun out;
    out.latenciesMs.reserve(std::size_t(count) * std::size_t(request.events));
    asio::io_context io;
    net::HttpClient client(io.get_executor());
    Context ctx = Context::root(io.get_executor());
    const std::string body = request.body();
    int failed = 0;
    runToEnd(io, [&]() -> asio::awaitable<void> {
      Event allDone(io.get_executor());
      int running = count;
      for (int i = 0; i < count; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              net::HttpRequest r;
              r.method = "POST";
              r.url = publicURL + "/v1/chat/completions";
              r.headers = {{"Content-Type", "application/json"},
                           {"Authorization", "Bearer " + std::string(bench::kApiKey)}};
              r.body = net::body_from_string(body);
              auto response = co_await client.send(ctx, std::move(r));
              bench::StampReader reader;
              bool ended = false;
              if (response && response->status() == 200) {
                for (;;) {
                  auto piece = co_await response->read(ctx);
                  if (!piece) break;
                  if (piece->empty()) {
                    ended = true;
                    break;
                  }
                  reader.feed(*piece, out.latenciesMs);
                }
              } else if (failed++ == 0) {
                std::printf("   a stream failed: %s\n",
                            response ? std::to_string(response->status()).c_str() : response.error().message().c_str());
              }
              out.events += reader.events();
              if (ended && reader.events() == request.events) ++out.intact;
              if (--running == 0) allDone.set();
            },
            asio::detached);
      }
      co_await allDone.wait(ctx);
    }());
    return out;
  }

  // Seconds for the HTTP client to send the upload from memory and read
  // the answer; -1 when it failed.
  double clientUpload(const std::string& url) {
    asio::io_context io;
    net::HttpClient client(io.get_executor());
    Context ctx = Context::root(io.get_executor());
    net::HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = net::body_from_string(uploadBody_);  // the copy is made before the clock starts
    double elapsed = -1;
    runToEnd(io, [&]() -> asio::awaitable<void> {
      const auto t0 = Clock::now();
      auto response = co_await client.send(ctx, std::move(r));
      if (!response || response->status() != 200) {
        std::printf("   HttpClient upload failed: %s\n",
                    response ? std::to_string(response->status()).c_str() : response.error().message().c_str());
        co_return;
      }
      auto answer = co_await response->read_all(ctx, 1 << 20);
      if (!answer || answer->find(R"("bytes":)" + std::to_string(s_.upload)) == std::string::npos) {
        std::printf("   HttpClient upload: the server did not read it all: %s\n",
                    answer ? answer->c_str() : answer.error().message().c_str());
        co_return;
      }
      elapsed = seconds(Clock::now() - t0);
    }());
    return elapsed;
  }

  // One run of small requests through the agent alone, taking turns with
  // direct ones from the peer's loop: milliseconds of each, direct first.
  std::pair<std::vector<double>, std::vector<double>> agentLatencies() {
    std::vector<double> direct, via;
    auto ok = rig_.peer.loop.run([&]() -> asio::awaitable<bool> {
      // Both paths warm up first: connections are pooled after the first request.
      for (int i = 0; i < s_.smallRequests + 100; ++i) {
        auto t0 = Clock::now();
        net::HttpRequest req;
        req.method = "POST";
        req.url = model_.url("/v1/chat/completions");
        req.headers = {{"Content-Type", "application/json"}};
        req.body = net::body_from_string(std::string(bench::kSmallChat));
        auto resp = co_await rig_.direct->send(rig_.peer.ctx, std::move(req));
        if (!resp) co_return false;
        auto all = co_await resp->read_all(rig_.peer.ctx, 1 << 20);
        if (!all || *all != bench::kSmallAnswer) co_return false;
        if (i >= 100) direct.push_back(seconds(Clock::now() - t0) * 1e3);

        t0 = Clock::now();
        const auto got = co_await rig_.exchange(nextStream_++, "POST", "/v1/chat/completions", rig_.agent.ids.at(0),
                                                bench::kSmallChat);
        if (got != bench::kSmallAnswer.size()) co_return false;
        if (i >= 100) via.push_back(seconds(Clock::now() - t0) * 1e3);
      }
      co_return true;
    }(), 600s);
    if (!ok || !*ok) std::printf("   a small request through the agent failed\n");
    return {direct, via};
  }

  // One run of small requests through relay and agent, taking turns with
  // direct ones from the same client: milliseconds of each, direct first.
  // Milliseconds of each small exchange, by path, from the caller's client.
  struct RelayedLatencies {
    std::vector<double> direct, relayed, hop1, hop2;
  };

  RelayedLatencies relayedLatencies() {
    RelayedLatencies out;
    asio::io_context io;
    net::HttpClient client(io.get_executor());
    Context ctx = Context::root(io.get_executor());
    int failures = 0;
    runToEnd(io, [&]() -> asio::awaitable<void> {
      auto once = [&](std::string url, bool auth) -> asio::awaitable<double> {
        const auto t0 = Clock::now();
        net::HttpRequest r;
        r.method = "POST";
        r.url = std::move(url);
        r.headers = {{"Content-Type", "application/json"}};
        if (auth) r.headers.emplace_back("Authorization", "Bearer " + std::string(bench::kApiKey));
        r.body = net::body_from_string(std::string(bench::kSmallChat));
        auto response = co_await client.send(ctx, std::move(r));
        if (!response || response->status() != 200) co_return -1;
        auto body = co_await response->read_all(ctx, 1 << 20);
        if (!body || *body != bench::kSmallAnswer) co_return -1;
        co_return seconds(Clock::now() - t0) * 1e3;
      };
      for (int i = 0; i < s_.smallRequests + 100; ++i) {
        const double d = co_await once(model_.url("/v1/chat/completions"), false);
        const double r = co_await once(tunnel_.publicURL + "/v1/chat/completions", true);
        const double h1 = co_await once(hop1_->url("/v1/chat/completions"), false);
        const double h2 = co_await once(hop2_->url("/v1/chat/completions"), false);
        if (d < 0 || r < 0 || h1 < 0 || h2 < 0) {
          ++failures;
        } else if (i >= 100) {
          out.direct.push_back(d);
          out.relayed.push_back(r);
          out.hop1.push_back(h1);
          out.hop2.push_back(h2);
        }
      }
    }());
    if (failures) std::printf("   %d small exchanges through relay and agent failed\n", failures);
    return out;
  }

  static void addLatencies(const std::vector<double>& direct, const std::vector<double>& via, Samples& directMedian,
                           Samples& directP99, Samples& addedMedian, Samples& addedP99) {
    if (direct.empty() || via.empty()) {
      addedMedian.add(-1);
      addedP99.add(-1);
      return;
    }
    directMedian.add(bench::median(direct));
    directP99.add(bench::percentile(direct, 0.99));
    addedMedian.add(bench::median(via) - bench::median(direct));
    addedP99.add(bench::percentile(via, 0.99) - bench::percentile(direct, 0.99));
  }

  // A time held to 1.3x the floor of the same hops, shown against direct too.
  static void throughFloor(std::string_view figure, const Samples& time, const Samples& floor, const Samples& direct,
                           std::string_view hops) {
    const Samples overFloor = bench::ratios(time, floor);
    const Samples overDirect = bench::ratios(time, direct);
    goalLine(figure, spread(time, "%.3f", "s"), atMost(1.3, "<= 1.3x floor"), overFloor.median(),
             "floor " + std::string(hops) + " " + format("%.3f s", floor.median()) + "; " +
                 format("%.2fx floor", overFloor.median()) + "; " + format("%.2fx direct", overDirect.median()));
  }

  Sizes s_;
  test::TempDir tmp_;
  bench::ModelServer model_;
  std::optional<bench::SocatHop> hop1_, hop2_;
  bench::AgentRig rig_;
  bench::Tunnel tunnel_;
  std::string uploadBody_;
  std::uint32_t nextStream_ = 10'000;
};

}  // namespace

int main(int argc, char** argv) {
  if (auto child = bench::agentChildMain(argc, argv)) return *child;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Many file descriptors: a thousand streams hold three thousand here.
  bench::raiseDescriptorLimit();
  std::vector<std::string> parts(argv + 1, argv + argc);
  auto wanted = [&](std::string_view part) { return parts.empty() || std::ranges::find(parts, part) != parts.end(); };
  std::printf("(relay and agents are child processes, their CPU and memory their own; model server, socat hops and "
              "callers are outside them%s)\n",
              bench::quickMode() ? "; QUICK: small sizes, figures only show that it works" : "");
  Goals goals;
  if (!goals.start()) return 0;
  if (wanted("bulk")) goals.bulk();
  if (wanted("uploads")) goals.uploads();
  if (wanted("small")) goals.small();
  if (wanted("streams")) goals.streams();
  if (wanted("memory")) goals.relayMemory();
  return 0;
}
