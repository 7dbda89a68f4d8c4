// harlune-relay and harlune agents as child processes on loopback, for the
// benchmarks that measure the whole tunnel: each program's CPU time and
// memory are read from /proc as its own. Needs HARLUNE_BINARY and
// HARLUNE_RELAY_BINARY (bench/CMakeLists.txt).
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "run_to_end.hpp"
#include "support/process_stats.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_processes.hpp"

namespace harlune::bench {

inline constexpr std::string_view kAgentToken = "bench-agent-token-0123456789abcdef";
inline constexpr std::string_view kApiKey = "bench-api-key-0123456789abcdef";
inline constexpr std::string_view kWorkspace = "bench";  // also the default endpoint's slug

inline std::string apiKeyHeader() { return "Authorization: Bearer " + std::string(kApiKey); }

// The workspace with the benchmark's agent token and API key, and the
// members `limits` and `anonymous` (JSON object contents, may be empty).
inline std::string relayConfig(std::string_view limits, std::string_view anonymous = {}) {
  return R"({"limits":{)" + std::string(limits) + R"(},"anonymous":{)" + std::string(anonymous) +
         R"(},"workspaces":[{"id":")" + std::string(kWorkspace) + R"(","agentTokens":[")" + std::string(kAgentToken) +
         R"("],"apiKeys":[")" + std::string(kApiKey) + R"("]}]})";
}

inline test::RelayProcess startRelay(const test::TempDir& tmp, const std::string& name, const std::string& config) {
  tmp.write(name + ".json", config);
  test::RelayProcess relay = test::start_relay(HARLUNE_RELAY_BINARY, tmp.file(name + ".json"), 0, std::chrono::seconds(60));
  if (relay.url.empty()) std::printf("   harlune-relay did not start: %s\n", relay.process->err().c_str());
  return relay;
}

// Waits until the relay lists `model` at `publicURL`: only then does it
// route requests for it.
inline asio::awaitable<bool> modelListed(net::HttpClient& client, Context ctx, std::string publicURL,
                                         std::string model) {
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < deadline;) {
    net::HttpRequest r;
    r.url = publicURL + "/v1/models";
    r.headers = {{"Authorization", "Bearer " + std::string(kApiKey)}};
    auto response = co_await client.send(ctx, std::move(r));
    if (response && response->status() == 200) {
      auto body = co_await response->read_all(ctx, 1 << 20);
      if (body && body->find(model) != std::string::npos) co_return true;
    }
    if (!co_await ctx.sleep(std::chrono::milliseconds(50))) co_return false;
  }
  co_return false;
}

// A relay with its agents, all serving the same model servers.
struct Tunnel {
  test::RelayProcess relay;
  std::vector<std::unique_ptr<test::RunningBinary>> agents;
  std::string publicURL;

  int relayPid() const { return relay.process->pid(); }
  int agentPid(std::size_t i = 0) const { return agents.at(i)->pid(); }
  double relayCPU() const { return test::cpu_seconds(relayPid()).value_or(0); }
  double agentsCPU() const {
    double sum = 0;
    for (const auto& agent : agents) sum += test::cpu_seconds(agent->pid()).value_or(0);
    return sum;
  }
  double cpu() const { return relayCPU() + agentsCPU(); }
};

// Starts a relay named `name` with `limits` and `agents` agents serving
// `providers`, and waits until every agent is online and the relay lists
// `model`. False, with the reason printed, when any of it failed.
inline bool startTunnel(Tunnel& t, const test::TempDir& tmp, const std::string& name, const std::string& limits,
                        const std::vector<std::string>& providers, std::string_view model, int agents = 1) {
  t.relay = startRelay(tmp, name, relayConfig(limits));
  if (t.relay.url.empty()) return false;
  for (int i = 0; i < agents; ++i) {
    const std::string id = name + "-" + std::to_string(i);
    test::AgentLaunch launch{.dir = tmp.file("agent-" + id),
                             .server = t.relay.url,
                             .name = "bench-" + id,
                             .machineID = "bench-machine-" + id,
                             .token = std::string(kAgentToken),
                             .providers = providers};
    t.agents.push_back(test::launch_agent(HARLUNE_BINARY, launch));
  }
  for (auto& agent : t.agents) {
    auto online = test::wait_online(*agent, std::chrono::seconds(60));
    if (!online) {
      std::printf("   an agent of %s did not come online: %s %s\n", name.c_str(), agent->out().c_str(),
                  agent->err().c_str());
      return false;
    }
    t.publicURL = online->publicURL;
  }
  asio::io_context io;
  net::HttpClient client(io.get_executor());
  Context ctx = Context::root(io.get_executor());
  bool listed = false;
  runToEnd(io, [&]() -> asio::awaitable<void> {
    listed = co_await modelListed(client, ctx, t.publicURL, std::string(model));
  }());
  if (!listed) std::printf("   the relay %s never listed the agents' model\n", name.c_str());
  return listed;
}

}  // namespace harlune::bench
