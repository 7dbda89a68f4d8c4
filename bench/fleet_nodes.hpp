// A fleet of harlune-relay nodes on loopback for the benchmarks: one
// redis-server and several relays sharing their routing through it, each
// relay with a peer listener of its own that the others forward requests
// to. All are child processes, so each node's memory and CPU time read from
// /proc are its own; they are killed and reaped when the fleet goes, on
// every path (Redis also dies with this process if it crashes). Needs
// HARLUNE_RELAY_BINARY (bench/CMakeLists.txt).
#pragma once

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "redis/redis_connection.hpp"
#include "redis/redis_url.hpp"
#include "relay_tunnel.hpp"
#include "support/fake_http_server.hpp"
#include "support/process_stats.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_processes.hpp"

namespace harlune::bench {

// Shared by every node of a benchmark's fleet (at least 16 bytes).
inline constexpr std::string_view kFleetSecret = "bench-fleet-secret-0123456789abcdef";

// The workspace every fleet benchmark serves: the benchmarks' agent token
// and API key, no limit on machines online, and `endpoints` (JSON objects;
// empty: only the default one, whose slug is kWorkspace).
inline boost::json::object fleetWorkspace(boost::json::array endpoints = {}) {
  namespace bj = boost::json;
  bj::object w{{"id", kWorkspace},
               {"agentTokens", bj::array{bj::string(kAgentToken)}},
               {"apiKeys", bj::array{bj::string(kApiKey)}},
               {"plan", bj::object{{"maxMachines", 0}}}};
  if (!endpoints.empty()) w["endpoints"] = std::move(endpoints);
  return w;
}

struct FleetNode {
  std::string id;              // "n1", "n2", ...
  std::uint16_t peerPort = 0;  // its listener for the other nodes
  test::RelayProcess relay;    // its public listener at relay.url

  int pid() const { return relay.process->pid(); }
  double rssBytes() const { return double(test::resident_bytes(pid()).value_or(0)); }
  double cpu() const { return test::cpu_seconds(pid()).value_or(0); }
};

class BenchFleet {
 public:
  // Starts redis-server, then `count` nodes, each with `config` (the
  // relay's configuration as a JSON object) and its own fleet settings.
  // False, with the reason printed, when any of them did not start.
  bool start(const test::TempDir& tmp, const std::string& name, std::size_t count, const boost::json::object& config) {
    auto started = redis_.Start();
    if (!started) {
      std::printf("   redis-server did not start: %s\n", started.message());
      return false;
    }
    // Every node's peer address goes into its own file before it starts, so
    // the ports are chosen ahead: loopback ports nothing listens on now.
    std::vector<std::uint16_t> peerPorts;
    while (peerPorts.size() < count) {
      const std::uint16_t port = test::refused_port();
      if (std::find(peerPorts.begin(), peerPorts.end(), port) == peerPorts.end()) peerPorts.push_back(port);
    }
    for (std::size_t i = 0; i < count; ++i) {
      FleetNode node;
      node.id = "n" + std::to_string(i + 1);
      node.peerPort = peerPorts[i];
      node.relay = startRelay(tmp, name + "-" + node.id, nodeConfig(config, node));
      if (node.relay.url.empty()) return false;
      nodes_.push_back(std::move(node));
    }
    return true;
  }

  const std::vector<FleetNode>& nodes() const { return nodes_; }
  const FleetNode& node(std::size_t i) const { return nodes_.at(i); }
  std::string redisURL() const { return redis_.url(); }

 private:
  // The fleet's settings of one node over the shared configuration. The
  // lease is left at the relay's default.
  std::string nodeConfig(boost::json::object config, const FleetNode& node) const {
    const std::string peer = "127.0.0.1:" + std::to_string(node.peerPort);
    config["redis"] = redis_.url();
    config["nodeId"] = node.id;
    config["peerListen"] = peer;
    config["peerUrl"] = "http://" + peer;
    config["fleetSecret"] = kFleetSecret;
    return json::write(config);
  }

  // Declared first, so that it stops after the nodes.
  test::RedisServer redis_;
  std::vector<FleetNode> nodes_;
};

// What Redis says it holds (used_memory of INFO memory), in bytes; nullopt
// when it could not be asked.
inline asio::awaitable<std::optional<std::uint64_t>> redisUsedMemory(Context ctx, std::string url) {
  constexpr std::chrono::milliseconds kOpenLimit{5'000};
  constexpr std::string_view kKey = "used_memory:";
  auto options = redis::ParseRedisURL(url);
  if (!options) co_return std::nullopt;
  auto connection = co_await redis::RedisConnection::Open(ctx, *options, kOpenLimit);
  if (!connection) co_return std::nullopt;
  redis::Command info{"INFO", "memory"};
  auto reply = co_await (*connection)->Run(ctx, std::move(info));
  (*connection)->Close();
  if (!reply) co_return std::nullopt;
  auto text = reply->text();
  if (!text) co_return std::nullopt;
  // "used_memory:<bytes>" on a line of its own, among "used_memory_rss:"
  // and others that share the start.
  for (std::size_t at = text->find(kKey); at != std::string_view::npos; at = text->find(kKey, at + 1)) {
    if (at != 0 && (*text)[at - 1] != '\n') continue;
    std::uint64_t bytes = 0;
    const char* first = text->data() + at + kKey.size();
    if (std::from_chars(first, text->data() + text->size(), bytes).ec == std::errc()) co_return bytes;
  }
  co_return std::nullopt;
}

}  // namespace harlune::bench
