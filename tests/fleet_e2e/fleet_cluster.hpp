// A fleet of harlune-relay nodes as a deployment runs it, on loopback: a
// Redis server, three nodes that share their routing through it and forward
// requests to each other over their peer listeners, HAProxy in front of the
// nodes' public listeners, and harlune agents that each serve one model from
// a model server of their own. An agent is placed on a node by giving it
// that node's address, or left to HAProxy; callers call a node directly or
// go through HAProxy. Every process is a child of the test that dies with
// it, and everything is stopped when the test ends, however it ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/tunnel_fixture.hpp"
#include "support/haproxy_process.hpp"
#include "support/redis_server.hpp"

namespace harlune::e2e {

using RedisServer = harlune::test::RedisServer;

inline constexpr std::size_t kFleetNodes = 3;
// How long a node's entries live in Redis unless it renews them: short, so
// that a dead node's agents leave the routing within a second.
inline constexpr Millis kFleetLease = 1s;
// The bound of a change spreading through the fleet: an agent announced, a
// lease run out, the fleet rebuilt after Redis came back. Many leases and
// reconnect delays, because the machine is shared and may be slow.
inline constexpr Millis kSpread = 30s;
// Whole runs of an agent: longer than any test, so that a wait for an agent
// that should have stopped ends even when it did not.
inline constexpr Millis kAgentRun = 3min;

inline constexpr std::string_view kFleetSecret = "fleet-e2e-secret-0123456789abcdef";
// Besides the e2e workspace "acme" (kAgentToken, kApiKey), one whose plan
// allows a single machine online.
inline constexpr std::string_view kSoloWorkspace = "solo";
inline constexpr std::string_view kSoloAgentToken = "fleet-solo-agent-token-0123456789ab";
inline constexpr std::string_view kSoloApiKey = "fleet-solo-api-key-0123456789abcdef";

class FleetTest : public ::testing::Test {
 protected:
  // Starts Redis, the three nodes and HAProxy before them.
  void SetUp() override;
  ~FleetTest() override;

  struct Node {
    std::string id;              // "n1", "n2", "n3"
    std::uint16_t peerPort = 0;  // its listener for the other nodes
    std::string url;             // its public listener, "http://127.0.0.1:<port>"
    std::unique_ptr<test::RunningBinary> process;
  };

  struct FleetAgentSpec {
    std::string name;       // the machine's name; also names its model server
    std::string machineID;  // empty: "machine-<name>"
    std::string model;      // empty: "<name>-model"
    std::string server;     // where the agent connects: a node's URL or HAProxy's
    std::string workspace = "acme";  // or kSoloWorkspace
  };
  struct FleetAgent {
    std::string name;
    std::string model;
    std::string workspace;
    // Declared before the process, so that the agent ends first.
    std::unique_ptr<ModelServer> server;
    std::unique_ptr<test::RunningBinary> process;
  };

  // Starts an agent with a model server of its own; it does not wait.
  FleetAgent& LaunchAgent(FleetAgentSpec spec);
  // LaunchAgent, then waits until the agent says it is online.
  FleetAgent& StartAgent(FleetAgentSpec spec);

  // Every way in for callers: each live node's public URL, then HAProxy's.
  std::vector<std::string> Entrances() const;
  // The indexes of the nodes that were not killed.
  std::vector<std::size_t> LiveNodes() const;
  // Ends node `i` at once, as a crash would.
  void KillNode(std::size_t i);
  // Waits until one of the nodes `among` logs `agent` online; its index.
  std::optional<std::size_t> WaitNodeOf(const FleetAgent& agent, const std::vector<std::size_t>& among);

  // A chat request for the agent's model, sent to `base` (a node or HAProxy)
  // with the key of the agent's workspace; a request that takes longer than
  // `limit` comes back with its error.
  test::Fetched Chat(const std::string& base, const FleetAgent& agent, bool stream = false, Millis limit = kStep);
  // The chat request itself, for tests that read the answer piece by piece.
  net::HttpRequest ChatRequest(const std::string& base, const FleetAgent& agent, bool stream) const;
  // Whether `got` is the answer of the agent's own model server.
  static ::testing::AssertionResult Served(const test::Fetched& got, const FleetAgent& agent);
  // Sends the agent's chat to `base` until its model server answers it.
  ::testing::AssertionResult WaitServed(const std::string& base, const FleetAgent& agent, Millis limit = kSpread);
  // Sends the agent's chat to `base` until the relay answers that nobody
  // serves it (404: no machine offers the model, 503: no machine online).
  ::testing::AssertionResult WaitUnrouted(const std::string& base, const FleetAgent& agent, Millis limit = kSpread);

  // Runs `task` on the test's loop; "did not finish" when it took longer.
  std::string Run(asio::awaitable<std::string> task, Millis limit);
  // Waits between two looks at something nothing announces.
  void Pause();

  static std::size_t CountEvents(const test::RunningBinary& process, const test::EventMatch& match) {
    return test::events_of(process, match).size();
  }

  // Declared in this order so that they end in the reverse one: agents,
  // HAProxy, nodes, Redis, and the test's HTTP client before its loop.
  asio::io_context io;
  Context root = Context::root(io.get_executor());
  net::HttpClient client{io.get_executor()};
  test::TempDir tmp;
  RedisServer redis;
  std::vector<Node> nodes;
  test::HaproxyProcess haproxy;
  std::vector<std::unique_ptr<FleetAgent>> agents;

 private:
  std::string nodeConfig(const Node& node, std::uint16_t proxyPort) const;
  std::vector<bool> killed_;
};

}  // namespace harlune::e2e
