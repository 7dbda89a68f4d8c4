// Anonymous sessions on a fleet of relays, in-process on one loop, sharing
// one real Redis on loopback: a session made at one node works through
// every node, whichever node its agent is connected to; its one machine and
// each caller's share of sessions hold across nodes; and while Redis is
// away no session can be made or joined, but agents already connected go
// on serving the callers of their node.
#include <gmock/gmock.h>

#include "base/json.hpp"
#include "fleet/relay_fleet_fixture.hpp"
#include "net/websocket.hpp"
#include "relay/anon_store.hpp"

namespace harlune::relay::test {
namespace {

using ::testing::HasSubstr;

// A session as its creation answered it.
struct FleetRelayAnonSession {
  std::string id;
  std::string publicURL;
  std::string consumer;
  std::string agentToken;
};

class RelayFleetAnonTest : public RelayFleetTest {
 protected:
  Answer Create(Node& n) {
    return Run(Call(n, "POST", "/v1/anon/sessions", {}, R"({"cliVersion":"0.3.0"})"));
  }

  // A session made at `n`; empty (and a failed test) when it was refused.
  FleetRelayAnonSession Made(Node& n) {
    Answer created = Create(n);
    EXPECT_EQ(created.status, 201) << created.body;
    auto parsed = json::parse(created.body);
    if (created.status != 201 || !parsed || !parsed->is_object()) return {};
    const auto& o = parsed->get_object();
    return {std::string(o.at("sessionId").as_string()), std::string(o.at("publicUrl").as_string()),
            std::string(o.at("consumerToken").as_string()), std::string(o.at("agentToken").as_string())};
  }

  static AgentOptions AnonAgent(const FleetRelayAnonSession& s, std::string machineID) {
    AgentOptions o;
    o.token = s.agentToken;
    o.machineID = std::move(machineID);
    o.providers = {TestProvider("ollama", {"ollama-native", "openai"}, {"llama3:latest"})};
    return o;
  }

  asio::awaitable<Answer> AnonCall(Node& n, FleetRelayAnonSession s, std::string key) {
    net::HeaderList headers{{"Authorization", Bearer(key)}};
    std::string path = "/a/" + s.id + "/v1/chat/completions";
    std::string body = R"({"model":"llama3"})";
    co_return co_await Call(n, "POST", std::move(path), std::move(headers), std::move(body));
  }
  Answer AnonChat(Node& n, const FleetRelayAnonSession& s) { return Run(AnonCall(n, s, s.consumer)); }

  // Waits until `n` answers `want` for a chat request on the session (what
  // other nodes hold becomes known through Redis).
  bool AnonChatAnswers(Node& n, const FleetRelayAnonSession& s, int want, Millis limit = 10s) {
    return Run([&]() -> asio::awaitable<bool> {
      auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
        Answer a = co_await AnonCall(n, s, s.consumer);
        if (a.status == want) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await root.sleep(Millis(20));
      }
    }());
  }

  // The status of a refused handshake; 0 (and a failed test) otherwise.
  int HandshakeStatus(const Error& err, std::string* body = nullptr) {
    const auto* kind = err.as<net::HandshakeStatusKind>();
    EXPECT_TRUE(kind) << (err ? err.message() : "the agent was accepted");
    if (!kind) return 0;
    if (body) *body = kind->body;
    return kind->status;
  }
};

// The session is made at A. Its machine connects to A: callers at B reach
// it, forwarded. It connects again at B: that replaces the connection at A
// (4409), B serves its callers itself and A's are forwarded to B. Another
// machine is refused at either node.
TEST_F(RelayFleetAnonTest, ASessionMadeAtOneNodeWorksThroughEveryNode) {
  Node& a = StartNode("node-a");
  Node& b = StartNode("node-b");
  FleetRelayAnonSession s = Made(a);
  ASSERT_FALSE(s.id.empty());
  EXPECT_EQ(s.publicURL, a.relay->PublicURL() + "/a/" + s.id);

  auto atA = Agent(a, AnonAgent(s, "m-anon"));
  ASSERT_TRUE(atA);
  atA->SetHandler(EchoHandler);
  ASSERT_TRUE(AnonChatAnswers(a, s, 200)) << a.Log();
  Answer local = AnonChat(a, s);
  EXPECT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(local.body, R"(echo:{"model":"llama3"})");

  ASSERT_TRUE(AnonChatAnswers(b, s, 200)) << b.Log();
  Answer forwarded = AnonChat(b, s);
  EXPECT_EQ(forwarded.status, 200) << forwarded.body;
  EXPECT_EQ(forwarded.body, R"(echo:{"model":"llama3"})");
  EXPECT_GE(atA->requests.size(), 4u);
  EXPECT_TRUE(WaitSync([&] { return b.Log().find("on node node-a") != std::string::npos; })) << b.Log();
  // B holds the session's consumer token as A does, and knows nothing more.
  EXPECT_EQ(Run(AnonCall(b, s, s.agentToken)).status, 401);
  FleetRelayAnonSession unknown = s;
  unknown.id = "AAAAAAAAAAAAAAAA";
  EXPECT_EQ(AnonChat(b, unknown).status, 404);

  auto atB = Agent(b, AnonAgent(s, "m-anon"));
  ASSERT_TRUE(atB);
  atB->SetHandler(EchoHandler);
  ASSERT_TRUE(WaitSync([&] { return atA->closed; })) << a.Log();
  EXPECT_EQ(atA->closeCode(), 4409);
  ASSERT_TRUE(AnonChatAnswers(b, s, 200)) << b.Log();
  ASSERT_TRUE(AnonChatAnswers(a, s, 200)) << a.Log();
  EXPECT_GE(atB->requests.size(), 2u);
  EXPECT_TRUE(WaitSync([&] { return a.Log().find("on node node-b") != std::string::npos; })) << a.Log();

  for (Node* n : {&a, &b}) {
    SCOPED_TRACE(n->relay->FleetNode()->NodeID());
    std::string body;
    EXPECT_EQ(HandshakeStatus(Refused(*n, AnonAgent(s, "m-other")), &body), 402);
    EXPECT_THAT(body, HasSubstr("one machine"));
  }
  EXPECT_FALSE(atB->closed);
}

// One session per address, counted over the fleet: the second at another
// node is refused until the first ends.
TEST_F(RelayFleetAnonTest, EachCallersShareHoldsAcrossNodes) {
  auto onePerAddress = [](Config& c) { c.Anonymous.PerAddress = 1; };
  Node& a = StartNode("node-a", onePerAddress);
  Node& b = StartNode("node-b", onePerAddress);
  ASSERT_FALSE(Made(a).id.empty());
  for (Node* n : {&b, &a}) {
    SCOPED_TRACE(n->relay->FleetNode()->NodeID());
    Answer again = Create(*n);
    EXPECT_EQ(again.status, 429) << again.body;
    EXPECT_THAT(again.body, HasSubstr("per address"));
    const std::string retryAfter = again.header("Retry-After");
    ASSERT_FALSE(retryAfter.empty());
    EXPECT_GT(std::stoi(retryAfter), 1700);
  }
}

// Redis goes away. No session can be made, and no agent of a session can
// connect (503: it tries again). A's agent goes on serving A's callers;
// what a node has not seen, or holds elsewhere, gets 503. Once Redis is
// back, sessions are made again.
TEST_F(RelayFleetAnonTest, WithoutRedisAgentsOfSessionsServeTheirNodesCallers) {
  Node& a = StartNode("node-a");
  Node& b = StartNode("node-b");
  FleetRelayAnonSession mine = Made(a);
  FleetRelayAnonSession theirs = Made(b);
  ASSERT_FALSE(mine.id.empty());
  ASSERT_FALSE(theirs.id.empty());
  auto agent = Agent(a, AnonAgent(mine, "m-anon"));
  ASSERT_TRUE(agent);
  agent->SetHandler(EchoHandler);
  ASSERT_TRUE(AnonChatAnswers(b, mine, 200)) << b.Log();

  redis.Kill();
  ASSERT_TRUE(WaitSync([&] { return !a.fleet().RedisUp() && !b.fleet().RedisUp() && !b.fleet().Subscribed(); }));

  for (Node* n : {&a, &b}) {
    SCOPED_TRACE(n->relay->FleetNode()->NodeID());
    Answer refused = Create(*n);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_THAT(refused.body, HasSubstr(R"({"message":")" + std::string(kAnonUnavailableMessage)));
  }

  Answer served = AnonChat(a, mine);
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.body, R"(echo:{"model":"llama3"})");

  // A never saw B's session: it cannot tell whether it exists.
  Answer unseen = AnonChat(a, theirs);
  EXPECT_EQ(unseen.status, 503) << unseen.body;
  EXPECT_THAT(unseen.body, HasSubstr(kAnonUnavailableMessage));
  EXPECT_THAT(unseen.body, HasSubstr("unavailable"));
  // B knows A's session, but not where its machine is now.
  Answer elsewhere = AnonChat(b, mine);
  EXPECT_EQ(elsewhere.status, 503) << elsewhere.body;
  EXPECT_THAT(elsewhere.body, HasSubstr("no_machine"));

  for (Node* n : {&a, &b}) {
    SCOPED_TRACE(n->relay->FleetNode()->NodeID());
    std::string body;
    EXPECT_EQ(HandshakeStatus(Refused(*n, AnonAgent(theirs, "m-theirs")), &body), 503);
    EXPECT_THAT(body, HasSubstr(kAnonUnavailableMessage));
  }
  EXPECT_FALSE(agent->closed);
  EXPECT_EQ(a.relay->Table().OnlineInScope("a/" + mine.id), 1u);

  ASSERT_TRUE(redis.Start());
  ASSERT_TRUE(WaitSync([&] { return a.fleet().RedisUp(); }, 15s)) << a.Log();
  FleetRelayAnonSession later = Made(a);
  EXPECT_FALSE(later.id.empty());
  EXPECT_FALSE(agent->closed);
}

}  // namespace
}  // namespace harlune::relay::test
