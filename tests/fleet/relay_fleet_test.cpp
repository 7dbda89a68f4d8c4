// Relays as a fleet, in-process on one loop, sharing one real Redis on
// loopback: a caller at one node reaches a machine connected to another
// through the peer listener, streamed; the plan's limit and the newest
// connection's win hold across nodes; and a Redis that goes away leaves
// each node serving its own agents.
#include <gmock/gmock.h>

#include "base/text.hpp"
#include "fleet/relay_fleet_fixture.hpp"
#include "protocol/frame.hpp"
#include "relay/peer_path.hpp"

namespace harlune::relay::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A caller at B gets the answer of A's machine through A's peer listener,
// piece by piece: the second piece is sent only once the caller has the
// first, so an answer held back anywhere on the way would never finish.
TEST_F(RelayFleetTest, ACallerAtAnyNodeReachesAMachineOnAnotherStreamed) {
  Node& a = StartNode("node-a");
  Node& b = StartNode("node-b");
  auto agent = Agent(a, AcmeAgent());
  ASSERT_TRUE(agent);
  bool firstSeen = false;
  std::function<bool()> firstArrived = [&firstSeen] { return firstSeen; };
  agent->SetHandler(
      TwoPieceAnswer("a", firstArrived, [this](std::function<bool()> pred) { return WaitFor(pred); }));
  // The model list at B comes from A's machine.
  bool listed = Run([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 500; ++i) {
      net::HeaderList headers{{"Authorization", Bearer(kAcmeKey)}};
      Answer models = co_await Call(b, "GET", "/e/prod/v1/models", std::move(headers), "");
      if (models.status == 200 && models.body.find("llama3:latest") != std::string::npos) co_return true;
      co_await root.sleep(Millis(20));
    }
    co_return false;
  }());
  ASSERT_TRUE(listed) << b.Log();

  const std::string body = R"({"model":"llama3","stream":true})";
  int status = 0;
  std::string received, upstream;
  Run([&]() -> asio::awaitable<void> {
    net::HttpRequest request;
    request.method = "POST";
    // The key in the query, as Gemini's SDK sends it: it goes no further.
    request.url = b.relay->PublicURL() + "/e/prod/v1/chat/completions?stream=true&key=" + std::string(kAcmeKey);
    request.headers = {{"Content-Type", "application/json"}, {"X-Custom", "kept"}};
    request.body = net::body_from_string(body);
    auto response = co_await client.send(root, std::move(request));
    EXPECT_TRUE(response) << response.error().message();
    if (!response) co_return;
    status = response->status();
    upstream = std::string(response->header("x-upstream"));
    for (;;) {
      auto piece = co_await response->read(root);
      EXPECT_TRUE(piece) << piece.error().message();
      if (!piece || piece->empty()) break;
      received.append(*piece);
      if (received.find("first:") != std::string::npos) firstSeen = true;
    }
  }());
  EXPECT_EQ(status, 200) << received;
  EXPECT_EQ(received, "first:" + body + "|second");
  EXPECT_EQ(upstream, "a");

  ASSERT_EQ(agent->requests.size(), 1u);
  const ReceivedRequest& seen = agent->requests.begin()->second;
  EXPECT_EQ(seen.start.Path, "/v1/chat/completions?stream=true");
  EXPECT_EQ(seen.body, body);
  for (const auto& [name, values] : seen.start.Headers) {
    EXPECT_FALSE(text::to_lower(name).starts_with("x-harlune-fleet-")) << name;
    for (const auto& v : values) EXPECT_THAT(v, Not(HasSubstr(kFleetSecret)));
  }
  EXPECT_TRUE(seen.start.Headers.contains("X-Custom"));
  // Each node's log tells its half: B forwarded to A, A served it for B.
  EXPECT_TRUE(WaitSync([&] { return a.Log().find("from node-b") != std::string::npos; })) << a.Log();
  EXPECT_TRUE(WaitSync([&] { return b.Log().find("on node node-a") != std::string::npos; })) << b.Log();
  EXPECT_THAT(a.Log(), HasSubstr("from node-b for 127.0.0.1"));
  EXPECT_THAT(a.Log() + b.Log(), Not(HasSubstr(kAcmeKey)));
  EXPECT_THAT(a.Log() + b.Log(), Not(HasSubstr(kFleetSecret)));
}

// The peer listener takes nothing without the fleet's secret; a node
// configured with another secret reaches no machine of the others.
TEST_F(RelayFleetTest, ThePeerListenerWantsTheFleetsSecret) {
  Node& a = StartNode("node-a");
  Node& stranger = StartNode("node-s", [](Config& c) { c.Fleet.SecretText = "another-secret-0123456789"; });
  auto agent = Agent(a, AcmeAgent());
  ASSERT_TRUE(agent);
  agent->SetHandler(EchoHandler);
  ASSERT_TRUE(ChatAnswers(a, 200));

  auto entries = a.relay->Table().Entries("e/prod");
  ASSERT_EQ(entries.size(), 1u);
  const std::string target = PeerTarget(entries[0]->AgentID, "ollama", "/v1/chat/completions");
  for (std::string secret : {std::string(), std::string("wrong"), std::string(kFleetSecret) + "x"}) {
    SCOPED_TRACE("secret \"" + secret + "\"");
    net::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(a.relay->PeerPort()) + target;
    if (!secret.empty()) request.headers.emplace_back(std::string(kFleetSecretHeader), secret);
    request.body = net::body_from_string(R"({"model":"llama3"})");
    Answer answer = Run(::harlune::test::fetch_all(client, root, std::move(request)));
    EXPECT_EQ(answer.status, 401) << answer.body;
  }
  // The stranger learns of A's machine through Redis, but A refuses it:
  // its caller gets 503, not A's 401.
  ASSERT_TRUE(ChatAnswers(stranger, 503));
  Answer refused = Chat(stranger);
  EXPECT_EQ(refused.status, 503);
  EXPECT_THAT(refused.body, HasSubstr("no_machine"));
  EXPECT_TRUE(WaitSync([&] { return stranger.Log().find("refused this node's fleet secret") != std::string::npos; }))
      << stranger.Log();
  EXPECT_EQ(agent->requests.size(), 1u);  // the one A's own caller made
}

// A plan's machine limit counts the machines of every node, and a machine
// that connects again, at any node, replaces its older connection (4409)
// rather than taking another place.
TEST_F(RelayFleetTest, ThePlanAndTheNewestConnectionHoldAcrossNodes) {
  auto onePlace = [](Config& c) { c.Workspaces[0].Plan.MaxMachines = 1; };
  Node& a = StartNode("node-a", onePlace);
  Node& b = StartNode("node-b", onePlace);
  auto first = Agent(a, AcmeAgent("prod", "machine-1"));
  ASSERT_TRUE(first);
  // The fleet knows A's machine (written at admission): another machine at
  // B would pass the plan, and is closed with 4402 once its hello arrives.
  Error refused = Refused(b, AcmeAgent("prod", "machine-2"));
  ASSERT_TRUE(refused);
  const auto* close = refused.as<net::CloseKind>();
  ASSERT_NE(close, nullptr) << refused.message();
  EXPECT_EQ(close->code, 4402);
  EXPECT_FALSE(first->closed);

  // The same machine at B is no new place: it is let in, and A is told to
  // close the older connection.
  auto second = Agent(b, AcmeAgent("prod", "machine-1"));
  ASSERT_TRUE(second);
  second->SetHandler(EchoHandler);
  ASSERT_TRUE(WaitSync([&] { return first->closed; })) << a.Log();
  EXPECT_EQ(first->closeCode(), 4409);
  EXPECT_FALSE(second->closed);
  // Callers at A now reach the machine at B.
  ASSERT_TRUE(ChatAnswers(a, 200)) << a.Log();
  EXPECT_EQ(second->requests.size(), 1u);
}

// With Redis gone, each node serves its own agents (no agent is dropped),
// and a caller at a node without the machine gets 503.
TEST_F(RelayFleetTest, WithoutRedisNodesServeTheirOwnAgents) {
  Node& a = StartNode("node-a");
  Node& b = StartNode("node-b");
  auto agent = Agent(a, AcmeAgent());
  ASSERT_TRUE(agent);
  agent->SetHandler(EchoHandler);
  ASSERT_TRUE(ChatAnswers(b, 200)) << b.Log();

  redis.Kill();
  ASSERT_TRUE(WaitSync([&] { return !a.fleet().RedisUp() && !b.fleet().Subscribed(); }));
  ASSERT_TRUE(ChatAnswers(b, 503)) << b.Log();
  Answer elsewhere = Chat(b);
  EXPECT_EQ(elsewhere.status, 503);
  EXPECT_THAT(elsewhere.body, HasSubstr("no_machine"));
  Answer local = Chat(a);
  EXPECT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(local.body, R"(echo:{"model":"llama3"})");
  // A new agent is let in too, and served.
  auto late = Agent(a, AcmeAgent("beta", "machine-2"));
  ASSERT_TRUE(late);
  late->SetHandler(EchoHandler);
  net::HeaderList headers{{"Authorization", Bearer(kAcmeKey)}};
  Answer beta = Run(Call(a, "POST", "/e/beta/v1/chat/completions", std::move(headers), R"({"model":"llama3"})"));
  EXPECT_EQ(beta.status, 200) << beta.body;
  EXPECT_FALSE(agent->closed);
  EXPECT_FALSE(late->closed);
}

}  // namespace
}  // namespace harlune::relay::test
