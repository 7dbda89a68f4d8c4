// A fleet of relays: what forwarding a request to the node that holds the
// agent costs, and what routing costs at scale. Prints figures (with goals
// where there are some, PASS or MISS); never fails.
//
//   Forwarding: one redis-server, two nodes, one harlune agent (the real
//   program, with the benchmarks' model server) connected to node A. Small
//   chat requests one at a time, taking turns: to node A, which serves them
//   itself, and to node B, which forwards them to A over its peer listener.
//   What forwarding adds to the median (goal <= 0.3 ms) and to p99 (goal
//   <= 2 ms); median of several runs [min..max].
//
//   Scale: 10,000 light agents (light_agent.hpp: one WebSocket each, all
//   in this process) spread over three nodes, on 1,000 endpoints of ten
//   machines each; all machines of an endpoint are on the same node. Each
//   node's RSS before and after its agents came, per agent; Redis's
//   used_memory per agent. Then the time a request takes to find its
//   agent: an endpoint's first request at its own node (the node reads the
//   fleet's view of it), the first request at a node that does not hold it
//   (a miss of that node's cache, then forwarded), and warm requests of
//   both kinds (median and p99 over many endpoints).
//
// Relays, Redis and the harlune agent are child processes; the model
// server, the light agents and every caller run in this process.
//
// `bench_fleet [forwarding|scale]...` runs only those parts;
// HARLUNE_BENCH_QUICK=1 makes every part small, to check that it works.
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "descriptor_limit.hpp"
#include "fleet_nodes.hpp"
#include "light_agent.hpp"
#include "model_server.hpp"
#include "net/http_client.hpp"
#include "relay_tunnel.hpp"
#include "run_to_end.hpp"
#include "stats.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_processes.hpp"

namespace {

using namespace harlune;
using namespace std::chrono_literals;
using bench::atMost;
using bench::format;
using bench::goalLine;
using bench::infoLine;
using bench::Samples;
using bench::spread;
using Clock = std::chrono::steady_clock;
namespace bj = boost::json;

constexpr double kMiB = 1 << 20;
constexpr double kKiB = 1 << 10;

// Scale: the fleet's shape.
constexpr std::size_t kScaleNodes = 3;
constexpr std::size_t kMachinesPerEndpoint = 10;
// Light agents' handshakes in flight at once: enough to connect thousands
// in seconds, few enough for every node's accept queue.
constexpr std::size_t kConnectsAtOnce = 64;
// Descriptors this process keeps besides one per light agent.
constexpr std::uint64_t kSpareDescriptors = 512;

// Bounds of waits that should take far less: a hung node fails a part
// instead of hanging the benchmark.
constexpr auto kRequestLimit = 30s;
constexpr auto kReadyLimit = 60s;
constexpr auto kConnectAllLimit = 15min;
constexpr auto kPhaseLimit = 30min;
// Pause between two tries of a request that did not route yet.
constexpr auto kRetryPause = 50ms;
// Endpoints that never route at their own node before the scale part gives
// up: beyond a few, something is broken and every further one would wait
// its full limit.
constexpr std::size_t kMostUnrouted = 3;

// How much each part does; HARLUNE_BENCH_QUICK=1 shrinks it all.
struct Sizes {
  int rounds = 3;
  int warmup = 100;
  int forwardRequests = 3000;  // per path and run
  std::size_t agents = 10'000;
  int scaleRequests = 3000;  // warm requests per kind
};

Sizes sizes() {
  Sizes s;
  if (!bench::quickMode()) return s;
  s.warmup = 20;
  s.forwardRequests = 200;
  s.agents = 300;
  s.scaleRequests = 200;
  return s;
}

double millisSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// "median / p99 ms (n)" of one set of samples.
std::string medianP99(const std::vector<double>& ms) {
  return format("%.3f", bench::median(ms)) + " / " + format("%.3f ms", bench::percentile(ms, 0.99)) + " (" +
         std::to_string(ms.size()) + ")";
}

// What `ms` adds to `base`, at the median and at p99.
std::string added(const std::vector<double>& ms, const std::vector<double>& base) {
  return "adds " + format("%.3f", bench::median(ms) - bench::median(base)) + " / " +
         format("%.3f ms", bench::percentile(ms, 0.99) - bench::percentile(base, 0.99)) + " to local warm";
}

// One small chat request, answered whole with the model server's answer:
// its time in milliseconds, or why it failed.
struct Timed {
  double ms = -1;
  std::string failure;
  bool ok() const { return ms >= 0; }
};

asio::awaitable<Timed> timedChat(net::HttpClient& client, Context ctx, std::string url) {
  Timed out;
  const auto t0 = Clock::now();
  net::HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(bench::kApiKey)}};
  r.body = net::body_from_string(std::string(bench::kSmallChat));
  Context limit = ctx.with_timeout(kRequestLimit);
  auto response = co_await client.send(limit, std::move(r));
  if (!response) {
    out.failure = response.error().message();
    co_return out;
  }
  auto body = co_await response->read_all(limit, 1 << 20);
  if (!body) {
    out.failure = body.error().message();
    co_return out;
  }
  if (response->status() != 200 || *body != bench::kSmallAnswer) {
    out.failure = std::to_string(response->status()) + " " + body->substr(0, 200);
    co_return out;
  }
  out.ms = millisSince(t0);
  co_return out;
}

// Sends the request again, after a short pause, until it is served or
// `limit` passed: the last try.
asio::awaitable<Timed> untilServed(net::HttpClient& client, Context ctx, std::string url, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  Timed got = co_await timedChat(client, ctx, url);
  while (!got.ok() && Clock::now() < deadline) {
    if (!co_await ctx.sleep(kRetryPause)) break;
    got = co_await timedChat(client, ctx, url);
  }
  co_return got;
}

// The first failure of a kind is shown; the rest are counted.
struct Failures {
  int count = 0;
  void add(std::string_view what, const Timed& t) {
    if (count++ == 0) std::printf("   %.*s failed: %s\n", int(what.size()), what.data(), t.failure.c_str());
  }
};

// ---- Forwarding

class Forwarding {
 public:
  explicit Forwarding(const Sizes& s) : s_(s), model_(1 << 20) {}

  void run(const test::TempDir& tmp) {
    std::printf("== Forwarding: one harlune agent on node A; %d small chat requests per run to node A (served there) "
                "and to node B (forwarded to A), one at a time, taking turns, after %d of each to warm up; median of "
                "%d runs [min..max]\n",
                s_.forwardRequests, s_.warmup, s_.rounds);
    if (!start(tmp)) return;
    Samples localMedian, localP99, forwardedMedian, forwardedP99, addedMedian, addedP99;
    for (int round = 0; round < s_.rounds; ++round) {
      auto [local, forwarded] = latencies();
      if (local.empty() || forwarded.empty()) {
        addedMedian.add(-1);
        addedP99.add(-1);
        continue;
      }
      localMedian.add(bench::median(local));
      localP99.add(bench::percentile(local, 0.99));
      forwardedMedian.add(bench::median(forwarded));
      forwardedP99.add(bench::percentile(forwarded, 0.99));
      addedMedian.add(bench::median(forwarded) - bench::median(local));
      addedP99.add(bench::percentile(forwarded, 0.99) - bench::percentile(local, 0.99));
    }
    infoLine("node A, served there: median / p99",
             spread(localMedian, "%.3f", "ms") + " / " + spread(localP99, "%.3f", "ms"));
    infoLine("node B, forwarded to A: median / p99",
             spread(forwardedMedian, "%.3f", "ms") + " / " + spread(forwardedP99, "%.3f", "ms"));
    goalLine("forwarding adds to the median", spread(addedMedian, "%.3f", "ms"), atMost(0.3, "<= 0.3 ms"),
             addedMedian.median());
    goalLine("forwarding adds to p99", spread(addedP99, "%.3f", "ms"), atMost(2.0, "<= 2 ms"), addedP99.median());
  }

 private:
  bool start(const test::TempDir& tmp) {
    if (!model_.ok()) {
      std::printf("   the model server did not start\n");
      return false;
    }
    const bj::object config{{"anonymous", bj::object{{"enabled", false}}},
                            {"workspaces", bj::array{bench::fleetWorkspace()}}};
    if (!fleet_.start(tmp, "forwarding", 2, config)) return false;
    const bench::FleetNode& a = fleet_.node(0);
    const bench::FleetNode& b = fleet_.node(1);
    test::AgentLaunch launch{.dir = tmp.file("agent-forwarding"),
                             .server = a.relay.url,
                             .name = "bench-forwarding",
                             .machineID = "bench-machine-forwarding",
                             .token = std::string(bench::kAgentToken),
                             .providers = {model_.base()}};
    agent_ = test::launch_agent(HARLUNE_BINARY, launch);
    if (!test::wait_online(*agent_, kReadyLimit)) {
      std::printf("   the agent did not come online: %s %s\n", agent_->out().c_str(), agent_->err().c_str());
      return false;
    }
    localURL_ = a.relay.url + "/e/" + std::string(bench::kWorkspace) + "/v1/chat/completions";
    forwardedURL_ = b.relay.url + "/e/" + std::string(bench::kWorkspace) + "/v1/chat/completions";
    // Served by both nodes once A has taken the agent's providers and B
    // knows of them through the fleet.
    asio::io_context io;
    net::HttpClient client(io.get_executor());
    Context ctx = Context::root(io.get_executor());
    Timed atA, atB;
    bench::runToEnd(io, [&]() -> asio::awaitable<void> {
      atA = co_await untilServed(client, ctx, localURL_, kReadyLimit);
      atB = co_await untilServed(client, ctx, forwardedURL_, kReadyLimit);
    }());
    if (!atA.ok() || !atB.ok()) {
      std::printf("   node %s never served the agent's model: %s\n", atA.ok() ? "B" : "A",
                  (atA.ok() ? atB : atA).failure.c_str());
      return false;
    }
    return true;
  }

  // One run: milliseconds of each request through A and through B, the
  // warm-up left out. Each path goes first every other time.
  std::pair<std::vector<double>, std::vector<double>> latencies() {
    std::vector<double> local, forwarded;
    asio::io_context io;
    net::HttpClient client(io.get_executor());
    Context ctx = Context::root(io.get_executor());
    Failures failures;
    bench::runToEnd(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < s_.warmup + s_.forwardRequests; ++i) {
        const bool localFirst = i % 2 == 0;
        const std::string& firstURL = localFirst ? localURL_ : forwardedURL_;
        const std::string& secondURL = localFirst ? forwardedURL_ : localURL_;
        const Timed first = co_await timedChat(client, ctx, firstURL);
        const Timed second = co_await timedChat(client, ctx, secondURL);
        const Timed& viaA = localFirst ? first : second;
        const Timed& viaB = localFirst ? second : first;
        if (!viaA.ok()) failures.add("a request to node A", viaA);
        if (!viaB.ok()) failures.add("a request to node B", viaB);
        if (i < s_.warmup || !viaA.ok() || !viaB.ok()) continue;
        local.push_back(viaA.ms);
        forwarded.push_back(viaB.ms);
      }
    }());
    if (failures.count > 0) std::printf("   %d requests failed in this run\n", failures.count);
    return {local, forwarded};
  }

  Sizes s_;
  bench::ModelServer model_;
  // Declared before the agent, so that the agent is stopped first.
  bench::BenchFleet fleet_;
  std::unique_ptr<test::RunningBinary> agent_;
  std::string localURL_, forwardedURL_;
};

// ---- Scale

class Scale {
 public:
  Scale(const Sizes& s, std::size_t agents)
      : s_(s), agents_(agents), endpoints_(agents / kMachinesPerEndpoint),
        root_(loop_.call([this] { return Context::root(loop_.executor()); })) {}

  ~Scale() {
    // The light agents and the client live on the loop and go before it;
    // the nodes and Redis go after, with the fleet.
    loop_.run(stopOnLoop(), kReadyLimit + 10s);
    loop_.call([this] {
      client_.reset();
      crowd_.reset();
    });
    loop_.stop();
  }

  void run(const test::TempDir& tmp) {
    std::printf("== Scale: %zu light agents (in this process) on %zu nodes, %zu endpoints of %zu machines, each "
                "endpoint's machines on one node; requests one at a time: each endpoint's first at its own node and "
                "at the others, then %d warm ones of each kind, taking turns (median / p99 (samples))\n",
                agents_, kScaleNodes, endpoints_, kMachinesPerEndpoint, s_.scaleRequests);
    if (endpoints_ < kScaleNodes * 2) {
      std::printf("   too few agents for %zu nodes\n", kScaleNodes);
      return;
    }
    if (!fleet_.start(tmp, "scale", kScaleNodes, config())) return;
    loop_.call([this] {
      client_ = std::make_unique<net::HttpClient>(loop_.executor());
      crowd_ = std::make_unique<bench::LightAgents>(
          loop_.executor(), bench::LightService{std::string(bench::kBenchModel), std::string(bench::kSmallAnswer)});
    });

    std::vector<double> rssBefore;
    for (const auto& node : fleet_.nodes()) rssBefore.push_back(node.rssBytes());
    const std::optional<std::uint64_t> redisBefore = redisMemory();

    if (!connect()) return;
    if (!readiness()) return;

    std::vector<double> rssAfter;
    for (const auto& node : fleet_.nodes()) rssAfter.push_back(node.rssBytes());
    const std::optional<std::uint64_t> redisAfter = redisMemory();
    for (std::size_t n = 0; n < kScaleNodes; ++n) {
      const double perAgent = onNode_[n] > 0 ? (rssAfter[n] - rssBefore[n]) / double(onNode_[n]) / kKiB : -1;
      infoLine("node " + fleet_.node(n).id + ": RSS growth per agent", format("%.1f KiB", perAgent),
               format("%.1f MiB", rssBefore[n] / kMiB) + " -> " + format("%.1f MiB", rssAfter[n] / kMiB) + " with " +
                   std::to_string(onNode_[n]) + " agents");
    }
    double growth = 0;
    for (std::size_t n = 0; n < kScaleNodes; ++n) growth += rssAfter[n] - rssBefore[n];
    infoLine("all nodes: RSS growth per agent", format("%.1f KiB", growth / double(connected_) / kKiB),
             format("%.1f MiB", growth / kMiB) + " for " + std::to_string(connected_) + " agents");
    if (redisBefore && redisAfter) {
      const double before = double(*redisBefore), after = double(*redisAfter);
      infoLine("Redis used_memory per agent", format("%.2f KiB", (after - before) / double(connected_) / kKiB),
               format("%.1f MiB", before / kMiB) + " -> " + format("%.1f MiB", after / kMiB) + " with " +
                   std::to_string(connected_) + " agents");
    } else {
      std::printf("   Redis's used_memory could not be read\n");
    }

    if (!warmPeers()) return;
    firstForwarded();
    warm();
    infoLine("local, warm: median / p99", medianP99(localWarm_));
    infoLine("local, first request: median / p99", medianP99(localFirst_), added(localFirst_, localWarm_));
    infoLine("forwarded, first request (cache miss)", medianP99(remoteFirst_), added(remoteFirst_, localWarm_));
    infoLine("forwarded, warm: median / p99", medianP99(remoteWarm_), added(remoteWarm_, localWarm_));
    const std::size_t open = loop_.call([this] { return crowd_->open(); });
    const std::uint64_t answered = loop_.call([this] { return crowd_->answered(); });
    infoLine("light agents still connected", std::to_string(open) + " of " + std::to_string(connected_),
             std::to_string(answered) + " requests answered");
  }

 private:
  // Endpoint e is served by machines e*10 .. e*10+9, all on node e % 3.
  static std::size_t homeOf(std::size_t endpoint) { return endpoint % kScaleNodes; }
  static std::string slugOf(std::size_t endpoint) {
    char slug[32];
    std::snprintf(slug, sizeof slug, "ep%05zu", endpoint);
    return slug;
  }
  std::string chatURL(std::size_t node, std::size_t endpoint) const {
    return fleet_.node(node).relay.url + "/e/" + slugOf(endpoint) + "/v1/chat/completions";
  }
  // The first endpoint of each node is kept for opening the connections
  // between nodes, so that no measured first request pays for one.
  static bool reserved(std::size_t endpoint) { return endpoint < kScaleNodes; }

  bj::object config() const {
    bj::array endpoints;
    for (std::size_t e = 0; e < endpoints_; ++e) endpoints.push_back(bj::object{{"slug", slugOf(e)}});
    // Every agent and caller comes from 127.0.0.1. A node takes a third of
    // the agents; the limits would let one take them all, with room for
    // callers beyond the slots kept for agents.
    const auto connections = static_cast<std::int64_t>(agents_ + 4096);
    return bj::object{{"anonymous", bj::object{{"enabled", false}}},
                      {"limits", bj::object{{"maxConnections", connections},
                                            {"maxConnectionsPerAddress", connections},
                                            {"agentConnectionReserve", 1024}}},
                      {"workspaces", bj::array{bench::fleetWorkspace(std::move(endpoints))}}};
  }

  std::optional<std::uint64_t> redisMemory() {
    auto got = loop_.run(redisMemoryOnLoop(), kRequestLimit + 10s);
    if (!got) return std::nullopt;
    return *got;
  }

  // The phases below run on the loop, where contexts are made: each under
  // the root with a limit of its own, shorter than its caller's wait.
  asio::awaitable<std::optional<std::uint64_t>> redisMemoryOnLoop() {
    Context ctx = root_.with_timeout(kRequestLimit);
    co_return co_await bench::redisUsedMemory(ctx, fleet_.redisURL());
  }

  // Every light agent connected to its endpoint's node.
  bool connect() {
    std::vector<bench::LightAgentSpec> specs;
    specs.reserve(agents_);
    for (std::size_t i = 0; i < agents_; ++i) {
      const std::size_t endpoint = i / kMachinesPerEndpoint;
      specs.push_back({.port = fleet_.node(homeOf(endpoint)).relay.port,
                       .token = std::string(bench::kAgentToken),
                       .endpoint = slugOf(endpoint),
                       .machineID = "light-" + std::to_string(i)});
    }
    const auto t0 = Clock::now();
    auto connected = loop_.run(connectOnLoop(std::move(specs)), kConnectAllLimit + 1min);
    const double took = millisSince(t0) / 1e3;
    if (!connected) return false;
    onNode_.assign(kScaleNodes, 0);
    agentsOf_.assign(endpoints_, 0);
    for (std::size_t i = 0; i < connected->size(); ++i) {
      if ((*connected)[i]) {
        ++agentsOf_[i / kMachinesPerEndpoint];
        ++onNode_[homeOf(i / kMachinesPerEndpoint)];
        ++connected_;
      }
    }
    const std::size_t failures = loop_.call([this] { return crowd_->failures(); });
    infoLine("light agents connected", std::to_string(connected_) + " of " + std::to_string(agents_),
             format("%.1f s", took) + ", " + format("%.0f a second", took > 0 ? double(connected_) / took : 0) + "; " +
                 std::to_string(failures) + " attempts failed");
    if (connected_ < agents_) std::printf("   not every light agent connected: the figures below are for fewer\n");
    return connected_ > 0;
  }

  asio::awaitable<std::vector<bool>> connectOnLoop(std::vector<bench::LightAgentSpec> specs) {
    Context ctx = root_.with_timeout(kConnectAllLimit);
    co_return co_await crowd_->connectAll(ctx, std::move(specs), kConnectsAtOnce);
  }

  // One request to every endpoint that has agents, at its own node, tried
  // until the node routes it: then the nodes have taken their agents'
  // providers. The first tries' times are the local first requests.
  bool readiness() {
    auto ok = loop_.run(readinessOnLoop(), kPhaseLimit + 1min);
    return ok && *ok;
  }

  asio::awaitable<bool> readinessOnLoop() {
    Context ctx = root_.with_timeout(kPhaseLimit);
    Failures retried;
    std::size_t unrouted = 0;
    for (std::size_t e = 0; e < endpoints_ && unrouted < kMostUnrouted; ++e) {
      if (ctx.done()) co_return false;
      if (agentsOf_[e] == 0) continue;
      const std::string url = chatURL(homeOf(e), e);
      Timed got = co_await timedChat(*client_, ctx, url);
      if (got.ok()) {
        localFirst_.push_back(got.ms);
      } else {
        retried.add("a first request at an endpoint's own node (tried again)", got);
        got = co_await untilServed(*client_, ctx, url, kReadyLimit);
      }
      if (got.ok()) {
        routed_.push_back(e);
      } else {
        ++unrouted;
        std::printf("   endpoint %s never routed at its own node: %s\n", slugOf(e).c_str(), got.failure.c_str());
      }
    }
    if (retried.count > 0) {
      std::printf("   %d endpoints' first requests at their own node had to be tried again\n", retried.count);
    }
    co_return unrouted < kMostUnrouted;
  }

  // Each node forwards to every other node, on the reserved endpoints: the
  // connections between nodes are open and pooled before anything is timed.
  bool warmPeers() {
    auto ok = loop_.run(warmPeersOnLoop(), kPhaseLimit + 1min);
    return ok && *ok;
  }

  asio::awaitable<bool> warmPeersOnLoop() {
    Context ctx = root_.with_timeout(kPhaseLimit);
    for (std::size_t from = 0; from < kScaleNodes; ++from) {
      for (std::size_t to = 0; to < kScaleNodes; ++to) {
        if (from == to) continue;
        const std::string url = chatURL(from, to);  // endpoint `to` lives on node `to`
        const Timed got = co_await untilServed(*client_, ctx, url, kReadyLimit);
        if (!got.ok()) {
          std::printf("   node %s never forwarded to node %s: %s\n", fleet_.node(from).id.c_str(),
                      fleet_.node(to).id.c_str(), got.failure.c_str());
          co_return false;
        }
      }
    }
    co_return true;
  }

  // The endpoints measured at nodes that do not hold them: every routed
  // one but the reserved.
  std::vector<std::size_t> measured() const {
    std::vector<std::size_t> out;
    for (std::size_t e : routed_) {
      if (!reserved(e)) out.push_back(e);
    }
    return out;
  }

  // Every measured endpoint's first request at each node that does not hold it.
  void firstForwarded() { loop_.run(firstForwardedOnLoop(), kPhaseLimit + 1min); }

  asio::awaitable<bool> firstForwardedOnLoop() {
    Context ctx = root_.with_timeout(kPhaseLimit);
    const std::vector<std::size_t> endpoints = measured();
    Failures failures;
    for (std::size_t e : endpoints) {
      if (ctx.done()) break;
      for (std::size_t node = 0; node < kScaleNodes; ++node) {
        if (node == homeOf(e)) continue;
        const std::string url = chatURL(node, e);
        const Timed got = co_await timedChat(*client_, ctx, url);
        if (got.ok()) {
          remoteFirst_.push_back(got.ms);
        } else {
          failures.add("a first request at another node", got);
        }
      }
    }
    if (failures.count > 0) std::printf("   %d first requests at other nodes failed\n", failures.count);
    co_return true;
  }

  // Warm requests, taking turns: one to a measured endpoint at a node that
  // does not hold it (it had its first request there already), one to a
  // routed endpoint at its own node. Each kind goes first every other time.
  void warm() { loop_.run(warmOnLoop(), kPhaseLimit + 1min); }

  asio::awaitable<bool> warmOnLoop() {
    Context ctx = root_.with_timeout(kPhaseLimit);
    const std::vector<std::size_t> remote = measured();
    if (remote.empty()) co_return false;
    Failures failures;
    for (int k = 0; k < s_.scaleRequests && !ctx.done(); ++k) {
      const std::size_t i = static_cast<std::size_t>(k);
      const std::size_t far = remote[i % remote.size()];
      // Each pass over the endpoints asks them at the next other node.
      const std::size_t at = (homeOf(far) + 1 + (i / remote.size()) % (kScaleNodes - 1)) % kScaleNodes;
      const std::string remoteURL = chatURL(at, far);
      const std::size_t near = routed_[i % routed_.size()];
      const std::string localURL = chatURL(homeOf(near), near);
      const bool remoteFirst = k % 2 == 0;
      const std::string& firstURL = remoteFirst ? remoteURL : localURL;
      const std::string& secondURL = remoteFirst ? localURL : remoteURL;
      const Timed first = co_await timedChat(*client_, ctx, firstURL);
      const Timed second = co_await timedChat(*client_, ctx, secondURL);
      const Timed& forwarded = remoteFirst ? first : second;
      const Timed& local = remoteFirst ? second : first;
      if (forwarded.ok()) {
        remoteWarm_.push_back(forwarded.ms);
      } else {
        failures.add("a warm request at another node", forwarded);
      }
      if (local.ok()) {
        localWarm_.push_back(local.ms);
      } else {
        failures.add("a warm request at the endpoint's own node", local);
      }
    }
    if (failures.count > 0) std::printf("   %d warm requests failed\n", failures.count);
    co_return true;
  }

  asio::awaitable<bool> stopOnLoop() {
    Context ctx = root_.with_timeout(kReadyLimit);
    if (crowd_) co_await crowd_->stopAll(ctx);
    co_return true;
  }

  Sizes s_;
  std::size_t agents_;
  std::size_t endpoints_;
  // Declared before the loop, so that the nodes and Redis outlive it.
  bench::BenchFleet fleet_;
  test::LoopThread loop_;
  Context root_;
  std::unique_ptr<net::HttpClient> client_;
  std::unique_ptr<bench::LightAgents> crowd_;
  std::vector<std::size_t> onNode_;    // light agents connected, per node
  std::vector<std::size_t> agentsOf_;  // light agents connected, per endpoint
  std::vector<std::size_t> routed_;    // endpoints their own node routed, in order
  std::size_t connected_ = 0;
  std::vector<double> localFirst_, localWarm_, remoteFirst_, remoteWarm_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Every light agent holds a descriptor here, and its node one there; the
  // nodes inherit this limit.
  const std::uint64_t descriptors = bench::raiseDescriptorLimit();
  std::vector<std::string> parts(argv + 1, argv + argc);
  auto wanted = [&](std::string_view part) { return parts.empty() || std::ranges::find(parts, part) != parts.end(); };
  std::printf("(a fleet of harlune-relay nodes sharing their routing through redis-server, all child processes, as is "
              "the harlune agent; model server, light agents and callers run in this process%s)\n",
              bench::quickMode() ? "; QUICK: small sizes, figures only show that it works" : "");
  const Sizes s = sizes();
  test::TempDir tmp;
  if (wanted("forwarding")) {
    Forwarding forwarding(s);
    forwarding.run(tmp);
  }
  if (wanted("scale")) {
    std::size_t agents = s.agents;
    if (descriptors < agents + kSpareDescriptors) {
      // Whole endpoints on every node.
      const std::uint64_t fit = descriptors > kSpareDescriptors ? descriptors - kSpareDescriptors : 0;
      const std::uint64_t unit = kMachinesPerEndpoint * kScaleNodes;
      agents = static_cast<std::size_t>(fit / unit * unit);
      std::printf("   %llu open files allowed: %zu light agents instead of %zu\n", (unsigned long long)descriptors,
                  agents, s.agents);
    }
    Scale scale(s, agents);
    scale.run(tmp);
  }
  return 0;
}
