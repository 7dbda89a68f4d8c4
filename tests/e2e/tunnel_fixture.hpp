// The whole tunnel as real processes on loopback: harlune-relay, one or more
// harlune agents with configuration directories of their own, and four
// local model servers (OpenAI, Anthropic, Gemini and Ollama style) that the
// agents are pointed at. Tests call the public URLs with the program's HTTP
// client. Every process is killed and reaped when the test ends, however it
// ends.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "support/async_test.hpp"
#include "support/fake_model_servers.hpp"
#include "support/http_fetch.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_processes.hpp"

namespace harlune::e2e {

// Chat requests for the model the fake servers offer.
inline constexpr std::string_view kSmallChat = R"({"model":"gpt-e2e","messages":[{"role":"user","content":"hi"}]})";
inline constexpr std::string_view kStreamedChat =
    R"({"model":"gpt-e2e","stream":true,"messages":[{"role":"user","content":"hi"}]})";

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// The bound of one step of a program (starting, connecting, answering): long,
// because the machine is shared and the sanitizer build is slow.
inline constexpr Millis kStep = 30s;
// The bound of the transfers of many mebibytes.
inline constexpr Millis kBulk = 90s;

inline constexpr std::string_view kAgentToken = "e2e-agent-token-0123456789abcdef";
inline constexpr std::string_view kApiKey = "e2e-api-key-0123456789abcdef";

// The models each local server offers.
inline constexpr std::string_view kOpenAIModel = "gpt-e2e";
inline constexpr std::string_view kAnthropicModel = "claude-e2e";
inline constexpr std::string_view kGeminiModel = "gemini-e2e";
inline constexpr std::string_view kOllamaModel = "llama-e2e";

// A local model server: it answers the agent's discovery probes as `spec`
// says, and whatever else through the test's answer (a small JSON reply
// naming the server by default).
class ModelServer {
 public:
  using Answer = std::function<std::optional<test::FakeReply>(const test::RecordedRequest&)>;

  ModelServer(std::string name, test::ModelServerSpec spec);

  // Requests `answer` takes (it returns a reply) get that reply; the
  // others are answered as the discovery probes expect.
  void answer(Answer answer);

  const std::string& name() const { return name_; }
  std::string url() const { return http_.base_url(); }
  test::FakeHttpServer& http() { return http_; }
  // The requests it received for `path` (the target without its query).
  std::vector<test::RecordedRequest> received(std::string_view path) const;

 private:
  std::string name_;
  test::ModelServerSpec spec_;
  test::FakeHttpServer http_;
};

// An agent a test starts.
struct AgentSpec {
  std::string name = "box";
  std::string machineID = "machine-1";
  bool token = true;  // false: anonymous
  bool json = true;   // --json output
  std::vector<std::string> args;  // further flags
};

class TunnelTest : public ::testing::Test {
 protected:
  ~TunnelTest() override;

  // What the relay's configuration file says besides the one workspace.
  struct RelaySettings {
    int anonymousTtlSeconds = 1800;
    int maxStreams = 8;
    // How far one caller may fall behind its answer before the relay cuts
    // it; unset, the relay's own default holds.
    std::optional<std::uint64_t> streamBufferBytes;
    // How long a read or write of a caller may make no progress.
    std::optional<int> idleTimeoutMs;
    // Pings to the agents, and how long a silent agent is kept.
    std::optional<int> heartbeatIntervalMs;
    // How long a new connection may take to send its request head.
    std::optional<int> headTimeoutMs;
    // Live anonymous sessions one client address may hold.
    std::optional<int> anonymousPerAddress;
    // Further members of "limits" and "anonymous", written as given.
    boost::json::object moreLimits;
    boost::json::object moreAnonymous;
    // The workspace's API keys.
    std::vector<std::string> apiKeys{std::string(kApiKey)};
    // Where the relay serves its metrics; unset: nowhere.
    std::optional<std::string> metricsListen;
  };
  // Writes the relay's configuration file from relaySettings.
  void WriteRelayConfig();
  // Starts harlune-relay (on `port`, or any free one) with that file and
  // waits until it listens.
  void StartRelay(std::uint16_t port = 0);
  // Ends it at once, as a crash would.
  void KillRelay();

  using AgentSpec = e2e::AgentSpec;
  struct Agent {
    std::unique_ptr<test::RunningBinary> process;
    std::string publicURL;
    std::string consumerToken;  // anonymous sessions only
  };
  // Starts an agent pointed at the relay and the four model servers.
  Agent& LaunchAgent(AgentSpec spec);
  // LaunchAgent, then waits until it is online and reads its public URL.
  Agent& StartAgent(AgentSpec spec = {});

  // Waits until the relay lists the agent's models on its public URL: the
  // agent announces them right after connecting.
  ::testing::AssertionResult WaitModels(const Agent& agent);

  // Waits until the JSON output of `process` holds `count` events that
  // match (key, value) pairs.
  static ::testing::AssertionResult WaitEvents(test::RunningBinary& process, const test::EventMatch& match,
                                               std::size_t count = 1, Millis limit = kStep) {
    return test::wait_events(process, match, count, limit);
  }
  static std::vector<boost::json::object> EventsOf(const test::RunningBinary& process, const test::EventMatch& match) {
    return test::events_of(process, match);
  }

  // The header that authorises a caller of the workspace's endpoints.
  static net::HeaderList Auth();
  // One whole exchange with the public side.
  test::Fetched Call(std::string method, std::string url, net::HeaderList headers, std::string body = {},
                     Millis limit = kStep);

  // Runs `task` on the test's loop within `limit`.
  template <class T>
  T Run(asio::awaitable<T> task, Millis limit = kStep) {
    auto got = test::run_async(io, std::move(task), limit);
    if (!got) throw std::runtime_error("the test's coroutine did not finish");
    return std::move(*got);
  }
  void Run(asio::awaitable<void> task, Millis limit = kStep) { test::run_async(io, std::move(task), limit); }

  asio::io_context io;
  Context root = Context::root(io.get_executor());
  net::HttpClient client{io.get_executor()};
  test::TempDir tmp;
  ModelServer openai{"openai", test::openai_spec({std::string(kOpenAIModel)})};
  ModelServer anthropic{"anthropic", test::anthropic_spec({std::string(kAnthropicModel)})};
  ModelServer gemini{"gemini", test::gemini_spec({std::string(kGeminiModel)})};
  ModelServer ollama{"ollama", test::ollama_spec({std::string(kOllamaModel)})};

  RelaySettings relaySettings;
  std::string relayURL;  // "http://127.0.0.1:<port>"
  std::uint16_t relayPort = 0;
  // Declared after the model servers, so that the programs end first.
  std::unique_ptr<test::RunningBinary> relay;
  std::vector<std::unique_ptr<Agent>> agents;
};

}  // namespace harlune::e2e
