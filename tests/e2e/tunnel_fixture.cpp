/*
 * Sets up what a tunnel test runs against: model servers with scripted answers, a relay process
 * started from a generated relay.json, and agent processes pointed at both. A test fills
 * relaySettings first, since StartRelay turns them into the file, and starts the relay before an
 * agent, because LaunchAgent hands over the relayURL of that moment. StartAgent then waits until
 * the agent reports itself online and its models show up at its public URL. Client calls run as
 * coroutines on the fixture's io_context, which Run drives up to a time limit.
 */
#include "e2e/tunnel_fixture.hpp"

#include <boost/json.hpp>

#include <csignal>

#include "base/json.hpp"

namespace harlune::e2e {

namespace bj = boost::json;

// The empty answer installs the default handler, so the server replies before a test has scripted
// anything.
ModelServer::ModelServer(std::string name, test::ModelServerSpec spec) : name_(std::move(name)), spec_(std::move(spec)) {
  answer({});
}

void ModelServer::answer(Answer answer) {
  // The default names the server, so a test can tell where a request went.
  std::string reply = R"({"served_by":")" + name_ + R"("})";
  // Captures copies of the spec and the reply rather than this. Each request tries the test's
  // answer first, then the POST default, then the discovery reply: with no answer set, a POST to
  // the openai server gets {"served_by":"openai"} and a GET goes to model_server_reply.
  http_.set_handler([spec = spec_, answer = std::move(answer), reply](const test::RecordedRequest& request) {
    if (answer) {
      if (auto mine = answer(request)) return *mine;
    }
    if (request.method == "POST") return test::FakeReply::json(200, reply);
    return test::model_server_reply(spec, request);
  });
}

std::vector<test::RecordedRequest> ModelServer::received(std::string_view path) const {
  std::vector<test::RecordedRequest> out;
  for (auto& r : http_.recorded()) {
    // Without a '?' find gives npos and substr keeps the whole target, so "/v1/models" and
    // "/v1/models?limit=5" both match the path "/v1/models".
    if (std::string_view(r.target).substr(0, r.target.find('?')) == path) out.push_back(std::move(r));
  }
  return out;
}

TunnelTest::~TunnelTest() {
  // The agents go first, as they would on a real machine; the destructors
  // of the processes kill and reap whatever still runs.
  agents.clear();
  relay.reset();
}

void TunnelTest::WriteRelayConfig() {
  bj::object limits{{"maxStreams", relaySettings.maxStreams}};
  // Unset optionals are left out of the file instead of being written as null or zero, which
  // leaves the choice to the relay.
  if (relaySettings.streamBufferBytes) limits["streamBufferBytes"] = *relaySettings.streamBufferBytes;
  if (relaySettings.idleTimeoutMs) limits["idleTimeoutMs"] = *relaySettings.idleTimeoutMs;
  if (relaySettings.heartbeatIntervalMs) limits["heartbeatIntervalMs"] = *relaySettings.heartbeatIntervalMs;
  if (relaySettings.headTimeoutMs) limits["headTimeoutMs"] = *relaySettings.headTimeoutMs;
  // Runs after the named settings, so a member with the same key replaces the value written above.
  for (const auto& member : relaySettings.moreLimits) limits[member.key()] = member.value();
  bj::object anonymous{{"ttlSeconds", relaySettings.anonymousTtlSeconds}};
  if (relaySettings.anonymousPerAddress) anonymous["perAddress"] = *relaySettings.anonymousPerAddress;
  for (const auto& member : relaySettings.moreAnonymous) anonymous[member.key()] = member.value();
  bj::array apiKeys;
  // Auth() sends kApiKey; a test that replaces this list without keeping that key also makes
  // WaitModels fail for agents that use a token.
  for (const std::string& key : relaySettings.apiKeys) apiKeys.emplace_back(bj::string(key));
  bj::object config{
      {"anonymous", std::move(anonymous)},
      {"limits", std::move(limits)},
      {"workspaces", bj::array{bj::object{{"id", "acme"},
                                          {"agentTokens", bj::array{bj::string(kAgentToken)}},
                                          {"apiKeys", std::move(apiKeys)}}}},
  };
  if (relaySettings.metricsListen) config["metricsListen"] = *relaySettings.metricsListen;
  tmp.write("relay.json", json::write(config));
}

void TunnelTest::StartRelay(std::uint16_t port) {
  // Rewritten at each start, so changes to relaySettings take effect when a test restarts the
  // relay. Running agents keep the URL they were launched with; pass relayPort to come back at the
  // same address.
  WriteRelayConfig();
  test::RelayProcess started = test::start_relay(HARLUNE_RELAY_BINARY, tmp.file("relay.json"), port, kStep);
  // Stored before the assertion, which quotes the process's output and leaves this function when
  // it fails.
  relay = std::move(started.process);
  ASSERT_FALSE(started.url.empty()) << relay->out() << relay->err();
  relayURL = started.url;
  relayPort = started.port;
}

void TunnelTest::KillRelay() {
  relay->signal(SIGKILL);
  // Reaps the process, so it has really ended when this returns. relay, relayURL and relayPort
  // keep their values.
  relay->wait();
}

TunnelTest::Agent& TunnelTest::LaunchAgent(AgentSpec spec) {
  // The directory is numbered by the agents launched so far (agent-0, agent-1), so no two share a
  // configuration.
  test::AgentLaunch launch{.dir = tmp.file("agent-" + std::to_string(agents.size())),
                           .server = relayURL,
                           .name = spec.name,
                           .machineID = spec.machineID,
                           .token = spec.token ? std::string(kAgentToken) : std::string(),
                           .providers = {openai.url(), anthropic.url(), gemini.url(), ollama.url()},
                           .json = spec.json,
                           .extraArgs = spec.args};
  // Held by pointer so that the returned reference stays valid when a later launch makes the
  // vector grow.
  auto agent = std::make_unique<Agent>();
  agent->process = test::launch_agent(HARLUNE_BINARY, launch);
  agents.push_back(std::move(agent));
  return *agents.back();
}

TunnelTest::Agent& TunnelTest::StartAgent(AgentSpec spec) {
  // Read now because spec is moved from on the next line.
  const bool json = spec.json;
  Agent& agent = LaunchAgent(std::move(spec));
  // Without JSON output there is nothing to parse: publicURL and consumerToken stay empty and the
  // models are not awaited.
  if (!json) {
    EXPECT_TRUE(agent.process->wait_output("Harlune is online", kStep));
    return agent;
  }
  auto online = test::wait_online(*agent.process, kStep);
  EXPECT_TRUE(online) << agent.process->out() << agent.process->err();
  // ASSERT macros need a void function, so a failure is only recorded here and the test goes on
  // with an empty publicURL.
  if (!online) return agent;
  agent.publicURL = online->publicURL;
  agent.consumerToken = online->consumerToken;
  EXPECT_TRUE(WaitModels(agent));
  return agent;
}

::testing::AssertionResult TunnelTest::WaitModels(const Agent& agent) {
  const std::string url = agent.publicURL + "/v1/models";
  net::HeaderList auth =
      agent.consumerToken.empty() ? Auth() : net::HeaderList{{"Authorization", "Bearer " + agent.consumerToken}};
  // One message announces every provider: once the OpenAI form lists its
  // model, the relay knows all four.
  auto all = [](std::string_view body) { return body.find(kOpenAIModel) != std::string_view::npos; };
  // Checked only after a failed poll. A call begun just before the deadline still has its own
  // kStep, so the wait can last longer than kStep.
  const auto deadline = std::chrono::steady_clock::now() + kStep;
  for (;;) {
    test::Fetched got = Call("GET", url, auth);
    if (got.status == 200 && all(got.body)) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "the relay never listed the agent's models; last answer " << got.status
                                           << " " << got.body;
    }
    // Polled: nothing tells the outside when the list changes.
    Run([this]() -> asio::awaitable<void> { co_await root.sleep(50ms); }());
  }
}

net::HeaderList TunnelTest::Auth() { return {{"Authorization", "Bearer " + std::string(kApiKey)}}; }

test::Fetched TunnelTest::Call(std::string method, std::string url, net::HeaderList headers, std::string body,
                               Millis limit) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  if (!body.empty()) request.body = net::body_from_string(std::move(body));
  // Run throws if the exchange does not finish within the limit, so a timeout does not look like
  // an HTTP answer.
  return Run(test::fetch_all(client, root, std::move(request)), limit);
}

}  // namespace harlune::e2e
