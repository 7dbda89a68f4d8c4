// A fleet node in-process whose Redis cannot be reached (nothing listens at
// its address): it serves its own agents as a relay alone would, refuses
// what only other nodes could serve, and its peer listener serves the
// fleet's forwarded requests and nothing else. The fleet with a real Redis
// is tested in tests/fleet.
#include <gmock/gmock.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "protocol/frame.hpp"
#include "relay/fleet.hpp"
#include "relay/peer_path.hpp"
#include "relay_fixture.hpp"

namespace harlune::relay::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kFleetSecret = "fleet-secret-0123456789";
constexpr std::string_view kRedisPassword = "redis-password-never-shown";

class FleetNodeTest : public RelayTest {
 protected:
  void SetUp() override {
    // A port nothing listens on: connections to it are refused at once.
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = probe.local_endpoint().port();
    probe.close();
    config.Fleet.Redis = "redis://:" + std::string(kRedisPassword) + "@127.0.0.1:" + std::to_string(port);
    config.Fleet.NodeID = "node-x";
    config.Fleet.PeerListen = "127.0.0.1:0";
    config.Fleet.PeerURL = "http://127.0.0.1:1";
    config.Fleet.SecretText = std::string(kFleetSecret);
    config.Fleet.Lease = 900ms;
  }

  std::string PeerUrl(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(relay->PeerPort()) + std::string(path);
  }

  Answer PeerCall(std::string method, std::string path, net::HeaderList headers, std::string body = {}) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = PeerUrl(path);
    request.headers = std::move(headers);
    if (!body.empty()) request.body = net::body_from_string(std::move(body));
    return Run(::harlune::test::fetch_all(client, root, std::move(request)));
  }

  // The id of the one agent serving "e/prod".
  std::string ProdAgent() const {
    auto entries = relay->Table().Entries("e/prod");
    return entries.size() == 1 ? entries[0]->AgentID : std::string();
  }
};

TEST_F(FleetNodeTest, WithoutRedisTheNodeServesItsOwnAgents) {
  StartRelay();
  ASSERT_NE(relay->FleetNode(), nullptr);
  EXPECT_NE(relay->PeerPort(), 0);
  auto agent = ConnectAgent(AcmeAgent());
  ASSERT_TRUE(agent);
  agent->SetHandler(EchoHandler);
  EXPECT_FALSE(relay->FleetNode()->RedisUp());
  // Agent ids name their node: they are unique across the fleet.
  EXPECT_TRUE(ProdAgent().starts_with("node-x-agent-")) << ProdAgent();

  const std::string body = R"({"model":"llama3"})";
  auto answer = CallSync("POST", "/e/prod/v1/chat/completions", {{"Authorization", Bearer(kAcmeKey)}}, body);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "echo:" + body);
  auto models = CallSync("GET", "/e/prod/v1/models", {{"Authorization", Bearer(kAcmeKey)}});
  EXPECT_EQ(models.status, 200);
  EXPECT_THAT(models.body, HasSubstr("llama3:latest"));
  auto listed = CallSync("GET", "/v1/agent/endpoints", {{"x-token", std::string(kAcmeAgentToken)}});
  ASSERT_EQ(listed.status, 200);
  auto parsed = json::parse(listed.body);
  ASSERT_TRUE(parsed && parsed->is_object());
  EXPECT_EQ(parsed->at("endpoints").at(0).at("machines").at("online"), 1);

  // A model nobody here offers may be on another node: that is not "not
  // found" while the other nodes cannot be asked.
  auto elsewhere = CallSync("POST", "/e/prod/v1/chat/completions", {{"Authorization", Bearer(kAcmeKey)}},
                            R"({"model":"only-elsewhere"})");
  EXPECT_EQ(elsewhere.status, 503) << elsewhere.body;
  EXPECT_THAT(elsewhere.body, HasSubstr("no_machine"));
  auto nobody = CallSync("POST", "/e/beta/v1/chat/completions", {{"Authorization", Bearer(kAcmeKey)}}, body);
  EXPECT_EQ(nobody.status, 503);

  // The log says Redis is away, without its password.
  EXPECT_TRUE(Run(WaitFor([this] { return output.str().find("unreachable") != std::string::npos; })));
  EXPECT_THAT(output.str(), Not(HasSubstr(kRedisPassword)));
  EXPECT_THAT(output.str(), Not(HasSubstr(kFleetSecret)));
}

TEST_F(FleetNodeTest, ThePeerListenerServesOnlyTheFleet) {
  StartRelay();
  auto agent = ConnectAgent(AcmeAgent());
  ASSERT_TRUE(agent);
  agent->SetHandler(EchoHandler);
  const std::string id = ProdAgent();
  ASSERT_FALSE(id.empty());
  const std::string forwarded = PeerTarget(id, "ollama", "/v1/chat/completions");
  std::string nearly(kFleetSecret);
  nearly.back() = 'X';

  struct Case {
    std::string name;
    std::string secret;  // empty: none sent
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"no secret", "", forwarded, 401},
      {"a wrong secret", "wrong", forwarded, 401},
      {"a secret wrong in its last byte", nearly, forwarded, 401},
      {"no secret, any path", "", "/v1/models", 401},
      {"the public API", std::string(kFleetSecret), "/e/prod/v1/models", 404},
      {"the relay's own API", std::string(kFleetSecret), "/healthz", 404},
      {"a path outside the allow-list", std::string(kFleetSecret), PeerTarget(id, "ollama", "/admin/shutdown"), 403},
      {"an agent not here", std::string(kFleetSecret), PeerTarget("node-y-agent-1", "ollama", "/v1/chat/completions"),
       503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::HeaderList headers{{"Content-Type", "application/json"}};
    if (!c.secret.empty()) headers.emplace_back(std::string(kFleetSecretHeader), c.secret);
    auto answer = PeerCall("POST", c.path, headers, R"({"model":"llama3"})");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_THAT(answer.body, Not(HasSubstr(kFleetSecret)));
    // The listener's own refusals say what was missing: the secret, or
    // the agent (the forwarding node then forgets it).
    std::string miss = c.status == 401 ? "secret" : c.status == 503 ? "agent" : "";
    EXPECT_EQ(answer.header(kFleetMissHeader), miss);
  }
  // The public listener knows nothing of peer paths, secret or not.
  auto pub = CallSync("POST", forwarded, {{std::string(kFleetSecretHeader), std::string(kFleetSecret)}},
                      R"({"model":"llama3"})");
  EXPECT_EQ(pub.status, 404);
  EXPECT_TRUE(agent->requests.empty());
}

// A request another node forwards is served exactly as a local one after
// routing: the machine gets the path, query and headers the caller sent
// (never the fleet's), and the answer streams back piece by piece.
TEST_F(FleetNodeTest, AForwardedRequestIsServedAsALocalOne) {
  StartRelay();
  auto agent = ConnectAgent(AcmeAgent());
  ASSERT_TRUE(agent);
  const std::string id = ProdAgent();
  ASSERT_FALSE(id.empty());

  bool firstSeen = false;
  std::function<bool()> firstArrived = [&firstSeen] { return firstSeen; };
  agent->SetHandler(
      TwoPieceAnswer("echo", firstArrived, [this](std::function<bool()> pred) { return WaitFor(pred); }));

  const std::string body = R"({"model":"llama3","stream":true})";
  int status = 0;
  std::string received, xUpstream, nosniff;
  Run([&]() -> asio::awaitable<void> {
    net::HttpRequest request;
    request.method = "POST";
    request.url = PeerUrl(PeerTarget(id, "ollama", "/v1/chat/completions?stream=true"));
    request.headers = {{std::string(kFleetSecretHeader), std::string(kFleetSecret)},
                       {std::string(kFleetNodeHeader), "node-y"},
                       {std::string(kFleetCallerHeader), "203.0.113.9"},
                       {"Content-Type", "application/json"},
                       {"X-Custom", "kept"}};
    request.body = net::body_from_string(body);
    auto response = co_await client.send(root, std::move(request));
    EXPECT_TRUE(response) << response.error().message();
    if (!response) co_return;
    status = response->status();
    xUpstream = std::string(response->header("x-upstream"));
    nosniff = std::string(response->header("X-Content-Type-Options"));
    for (;;) {
      auto piece = co_await response->read(root);
      EXPECT_TRUE(piece) << piece.error().message();
      if (!piece || piece->empty()) break;
      received.append(*piece);
      if (received.find("first:") != std::string::npos) firstSeen = true;
    }
  }());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(received, "first:" + body + "|second");
  EXPECT_EQ(xUpstream, "echo");
  EXPECT_EQ(nosniff, "nosniff");

  ASSERT_EQ(agent->requests.size(), 1u);
  const ReceivedRequest& seen = agent->requests.begin()->second;
  EXPECT_EQ(seen.start.Path, "/v1/chat/completions?stream=true");
  EXPECT_EQ(seen.start.ProviderID, "ollama");
  EXPECT_EQ(seen.body, body);
  std::set<std::string> names;
  for (const auto& [name, values] : seen.start.Headers) names.insert(text::to_lower(name));
  EXPECT_TRUE(names.contains("x-custom"));
  for (const auto& name : names) EXPECT_FALSE(name.starts_with("x-harlune-fleet-")) << name;
  // The serving node's log names the request as the caller made it, and
  // where it came from.
  EXPECT_TRUE(Run(WaitFor([this] { return output.str().find("from node-y") != std::string::npos; })));
  EXPECT_THAT(output.str(), HasSubstr("/e/prod/v1/chat/completions 200"));
  EXPECT_THAT(output.str(), HasSubstr("from node-y for 203.0.113.9"));
  EXPECT_THAT(output.str(), Not(HasSubstr(kFleetSecret)));
}

// A node keeps its place in the fleet until it restarts: a reload that
// changes the fleet settings says so and keeps the running ones.
TEST_F(FleetNodeTest, AReloadKeepsTheFleetSettings) {
  StartRelay();
  Config next = config;
  next.Fleet.NodeID = "node-z";
  next.Fleet.PeerURL = "http://127.0.0.1:2";
  next.Fleet.SecretText = "another-secret-0123456789";
  next.Fleet.Lease = 5s;
  next.Workspaces[0].Name = "Acme Two";
  ASSERT_FALSE(Finish(next));
  Relay::ReloadOutcome outcome = relay->Reload(std::move(next));
  EXPECT_EQ(outcome.RestartOnly, (std::vector<std::string>{"nodeId", "peerUrl", "fleetSecret", "fleetLease"}));
  EXPECT_EQ(relay->Running().Workspaces[0].Name, "Acme Two");
  EXPECT_EQ(relay->Running().Fleet.NodeID, "node-x");
  EXPECT_EQ(relay->Running().Fleet.Lease, 900ms);
  // The peer listener still wants the secret it started with.
  net::HeaderList old{{std::string(kFleetSecretHeader), std::string(kFleetSecret)}};
  auto answer = PeerCall("GET", PeerTarget("node-y-agent-1", "ollama", "/v1/models"), old);
  EXPECT_EQ(answer.status, 503) << answer.body;
  net::HeaderList changed{{std::string(kFleetSecretHeader), "another-secret-0123456789"}};
  EXPECT_EQ(PeerCall("GET", PeerTarget("node-y-agent-1", "ollama", "/v1/models"), changed).status, 401);
  // Agents that connect now get ids of the node as it started.
  ASSERT_TRUE(ConnectAgent(AcmeAgent()));
  EXPECT_TRUE(ProdAgent().starts_with("node-x-agent-")) << ProdAgent();
}

}  // namespace
}  // namespace harlune::relay::test
