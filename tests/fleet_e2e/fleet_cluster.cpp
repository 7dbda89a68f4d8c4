#include "fleet_e2e/fleet_cluster.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <csignal>

#include "base/json.hpp"
#include "support/fake_http_server.hpp"

namespace harlune::e2e {

namespace {

namespace fj = boost::json;

// How often a poll looks again.
constexpr Millis kFleetPoll = 50ms;

// `count` distinct loopback ports with nothing listening on them now. A
// node's peer address must be written in every node's file before any node
// starts, and HAProxy's goes into the nodes' public URL, so these are
// chosen ahead; the kernel hands out ephemeral ports at random, so another
// program taking one of them meanwhile is very unlikely.
std::vector<std::uint16_t> fleetFreePorts(std::size_t count) {
  std::vector<std::uint16_t> ports;
  while (ports.size() < count) {
    const std::uint16_t port = test::refused_port();
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
}

fj::object fleetWorkspace(std::string_view id, std::string_view agentToken, std::string_view apiKey,
                          std::int64_t maxMachines) {
  fj::object w{{"id", id},
               {"agentTokens", fj::array{fj::string(agentToken)}},
               {"apiKeys", fj::array{fj::string(apiKey)}}};
  if (maxMachines > 0) w["plan"] = fj::object{{"name", "single"}, {"maxMachines", maxMachines}};
  return w;
}

asio::awaitable<void> fleetPause(Context ctx) { co_await ctx.sleep(kFleetPoll); }

}  // namespace

FleetTest::~FleetTest() {
  // The agents go first, then the front, the nodes and Redis: the member
  // order does it, this only makes it explicit for the agents.
  agents.clear();
}

std::string FleetTest::nodeConfig(const Node& node, std::uint16_t proxyPort) const {
  const std::string peer = "127.0.0.1:" + std::to_string(node.peerPort);
  fj::object config{
      // Every node hands out URLs on HAProxy, the fleet's one public address.
      {"publicUrl", "http://127.0.0.1:" + std::to_string(proxyPort)},
      {"anonymous", fj::object{{"enabled", false}}},
      {"limits", fj::object{{"maxStreams", 8}}},
      {"workspaces", fj::array{fleetWorkspace("acme", kAgentToken, kApiKey, 0),
                               fleetWorkspace(kSoloWorkspace, kSoloAgentToken, kSoloApiKey, 1)}},
      // The fleet: the shared Redis, this node's name and peer listener, the
      // secret the nodes authenticate each other with, and the lease.
      {"redis", "redis://127.0.0.1:" + std::to_string(redis.port())},
      {"nodeId", node.id},
      {"peerListen", peer},
      {"peerUrl", "http://" + peer},
      {"fleetSecret", kFleetSecret},
      {"fleetLease", "1s"},
  };
  static_assert(kFleetLease == 1s, "the configuration above says the lease in text");
  return json::write(config);
}

void FleetTest::SetUp() {
  ASSERT_TRUE(redis.Start());
  const std::vector<std::uint16_t> ports = fleetFreePorts(kFleetNodes + 1);
  const std::uint16_t proxyPort = ports.back();
  std::vector<std::uint16_t> publicPorts;
  for (std::size_t i = 0; i < kFleetNodes; ++i) {
    Node node{.id = "n" + std::to_string(i + 1), .peerPort = ports[i]};
    const std::string file = "node-" + node.id + ".json";
    tmp.write(file, nodeConfig(node, proxyPort));
    test::RunOptions options{.env = {"PATH=/usr/bin:/bin"}, .timeout = kAgentRun, .dieWithParent = true};
    test::RelayProcess started = test::start_relay(HARLUNE_RELAY_BINARY, tmp.file(file), 0, kStep, options);
    node.process = std::move(started.process);
    ASSERT_FALSE(started.url.empty()) << "node " << node.id << " did not start: " << node.process->out()
                                      << node.process->err();
    node.url = started.url;
    publicPorts.push_back(started.port);
    nodes.push_back(std::move(node));
    killed_.push_back(false);
  }
  ASSERT_TRUE(haproxy.Start({.binary = HARLUNE_HAPROXY,
                             .configPath = tmp.file("haproxy.cfg"),
                             .port = proxyPort,
                             .backends = publicPorts},
                            kStep));
}

FleetTest::FleetAgent& FleetTest::LaunchAgent(FleetAgentSpec spec) {
  auto agent = std::make_unique<FleetAgent>();
  agent->name = spec.name;
  agent->model = spec.model.empty() ? spec.name + "-model" : spec.model;
  agent->workspace = spec.workspace;
  agent->server = std::make_unique<ModelServer>(spec.name, test::openai_spec({agent->model}));
  const bool solo = spec.workspace == kSoloWorkspace;
  test::AgentLaunch launch{.dir = tmp.file("agent-" + spec.name),
                           .server = spec.server,
                           .name = spec.name,
                           .machineID = spec.machineID.empty() ? "machine-" + spec.name : spec.machineID,
                           .token = std::string(solo ? kSoloAgentToken : kAgentToken),
                           .providers = {agent->server->url()},
                           .json = true,
                           .timeout = kAgentRun,
                           .dieWithParent = true};
  agent->process = test::launch_agent(HARLUNE_BINARY, launch);
  agents.push_back(std::move(agent));
  return *agents.back();
}

FleetTest::FleetAgent& FleetTest::StartAgent(FleetAgentSpec spec) {
  FleetAgent& agent = LaunchAgent(std::move(spec));
  EXPECT_TRUE(test::wait_online(*agent.process, kStep))
      << agent.name << " did not come online: " << agent.process->out() << agent.process->err();
  return agent;
}

std::vector<std::string> FleetTest::Entrances() const {
  std::vector<std::string> out;
  for (std::size_t i : LiveNodes()) out.push_back(nodes[i].url);
  out.push_back(haproxy.URL());
  return out;
}

std::vector<std::size_t> FleetTest::LiveNodes() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!killed_[i]) out.push_back(i);
  }
  return out;
}

void FleetTest::KillNode(std::size_t i) {
  nodes[i].process->signal(SIGKILL);
  nodes[i].process->wait();
  killed_[i] = true;
}

std::optional<std::size_t> FleetTest::WaitNodeOf(const FleetAgent& agent, const std::vector<std::size_t>& among) {
  const test::EventMatch online{{"event", "agent"}, {"state", "online"}, {"machine", agent.name}};
  // The node logs the agent right after its welcome, at about the moment
  // the agent prints that it is online; three logs are watched at once, so
  // they are looked at in turn.
  const auto deadline = std::chrono::steady_clock::now() + kStep;
  for (;;) {
    for (std::size_t i : among) {
      if (CountEvents(*nodes[i].process, online) > 0) return i;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    Pause();
  }
  ADD_FAILURE() << "no node logged " << agent.name << " online";
  return std::nullopt;
}

net::HttpRequest FleetTest::ChatRequest(const std::string& base, const FleetAgent& agent, bool stream) const {
  const bool solo = agent.workspace == kSoloWorkspace;
  net::HttpRequest request;
  request.method = "POST";
  request.url = base + "/e/" + agent.workspace + "/v1/chat/completions";
  request.headers = {{"Authorization", "Bearer " + std::string(solo ? kSoloApiKey : kApiKey)}};
  request.body = net::body_from_string(R"({"model":")" + agent.model + R"(","stream":)" + (stream ? "true" : "false") +
                                       R"(,"messages":[{"role":"user","content":"hi"}]})");
  return request;
}

test::Fetched FleetTest::Chat(const std::string& base, const FleetAgent& agent, bool stream, Millis limit) {
  // The limit is the request's own, so a request that hangs comes back as
  // an error to look at rather than as a test that never finishes.
  auto got = test::run_async(io, test::fetch_all(client, root.with_timeout(limit), ChatRequest(base, agent, stream)),
                             limit + kStep);
  return got ? std::move(*got) : test::Fetched{};
}

::testing::AssertionResult FleetTest::Served(const test::Fetched& got, const FleetAgent& agent) {
  const std::string expected = R"({"served_by":")" + agent.name + R"("})";
  if (got.status == 200 && got.body == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "answer " << got.status << " " << got.body << " "
                                       << (got.error ? got.error.message() : std::string()) << "; expected "
                                       << agent.name << "'s";
}

::testing::AssertionResult FleetTest::WaitServed(const std::string& base, const FleetAgent& agent, Millis limit) {
  // Polled: the fleet announces a change to its nodes, not to the outside.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    test::Fetched got = Chat(base, agent);
    auto served = Served(got, agent);
    if (served) return served;
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << base << " never reached " << agent.name << ": " << served.message();
    }
    Pause();
  }
}

::testing::AssertionResult FleetTest::WaitUnrouted(const std::string& base, const FleetAgent& agent, Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string seen;  // the answers on the way, to show when it fails
  for (;;) {
    test::Fetched got = Chat(base, agent);
    if (got.status == 404 || got.status == 503) return ::testing::AssertionSuccess();
    seen += " " + std::to_string(got.status);
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << base << " still routes to " << agent.name << "; answers:" << seen
                                           << "; last " << got.body;
    }
    Pause();
  }
}

std::string FleetTest::Run(asio::awaitable<std::string> task, Millis limit) {
  auto got = test::run_async(io, std::move(task), limit);
  return got ? std::move(*got) : std::string("did not finish");
}

void FleetTest::Pause() { test::run_async(io, fleetPause(root), kStep); }

}  // namespace harlune::e2e
