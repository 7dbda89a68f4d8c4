// How answers stream through the relay, and what it does when a caller
// leaves, reads too slowly, or an agent goes quiet; anonymous sessions from
// creation to expiry; the drain on stop.
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "base/json.hpp"
#include "protocol/frame.hpp"
#include "relay_fixture.hpp"

namespace harlune::relay::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tcp = asio::ip::tcp;

// Unlike the fixture's AcmeAgent, it always serves "prod" and leaves machineName at its default
// "box".
AgentOptions acmeAgent(std::string machine = "machine-1") {
  AgentOptions o;
  o.token = std::string(kAcmeAgentToken);
  o.endpoint = "prod";
  o.machineID = machine;
  o.providers = {TestProvider("ollama", {"ollama-native", "openai"}, {"llama3:latest"})};
  return o;
}

// Meant for client.send, which lets a test read the answer piece by piece; Call gathers the whole
// answer first.
net::HttpRequest keyedChatRequest(std::string url, std::string key) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + key}};
  request.body = net::body_from_string(R"({"model":"llama3","stream":true})");
  return request;
}

class RelayStreamTest : public RelayTest {
 protected:
  // Once the agent's first request is in, answers it with a head and one
  // piece, and leaves the stream open.
  void answerFirstRequest(TestAgent& agent, std::map<std::string, std::string> headers, std::string piece) {
    // Spawned rather than awaited, because the test must go on to send the very request this waits
    // for. The agent is captured by reference, so the test has to hold it until the answer is out.
    asio::co_spawn(io, [this, &agent, headers = std::move(headers), piece = std::move(piece)]() -> asio::awaitable<void> {
      // Waits for ended, not just for an entry, so the answer starts only after the whole request
      // body has arrived.
      co_await WaitFor([&] { return !agent.requests.empty() && agent.requests.begin()->second.ended; });
      std::vector<std::string> pieces{piece};
      co_await agent.Respond(agent.order.front(), 200, headers, pieces, false);
    }, asio::detached);
  }
};

TEST_F(RelayStreamTest, AnAnswerReachesTheCallerPieceByPiece) {
  StartRelay();
  auto agent = ConnectAgent(acmeAgent());
  ASSERT_TRUE(agent);
  Run([&]() -> asio::awaitable<void> {
    // The agent answers the head and a first piece, and holds the rest.
    answerFirstRequest(*agent, {{"content-type", "text/event-stream"}}, "data: one\n\n");

    // Returns with the response head while the agent still holds the stream open; a relay that
    // gathered whole answers would leave the test stuck here.
    auto response = co_await client.send(root, keyedChatRequest(Url("/e/prod/v1/chat/completions"), std::string(kAcmeKey)));
    EXPECT_TRUE(response);
    // The body of a coroutine cannot use ASSERT macros, which expand to a plain return; hence
    // EXPECT followed by co_return.
    if (!response) co_return;
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->header("Content-Type"), "text/event-stream");
    auto one = co_await response->read(root);
    EXPECT_TRUE(one && *one == "data: one\n\n");

    std::uint32_t id = agent->order.front();
    // Sent only after the first piece was read, so the two cannot arrive merged and each read can
    // be compared exactly.
    co_await agent->SendBinary(protocol::EncodeFrame(id, protocol::KindResponseBody, "data: two\n\n"));
    auto two = co_await response->read(root);
    EXPECT_TRUE(two && *two == "data: two\n\n");
    protocol::StreamRef end{std::string(protocol::kTypeResEnd), id};
    co_await agent->SendText(protocol::Encode(end));
    // An empty piece from a successful read marks the end of the body, which the res_end brought
    // about.
    auto last = co_await response->read(root);
    EXPECT_TRUE(last && last->empty());
  }());
  EXPECT_THAT(output.str(), HasSubstr("/e/prod/v1/chat/completions 200"));
}

TEST_F(RelayStreamTest, ACallerThatLeavesMidAnswerCancelsItsStream) {
  StartRelay();
  auto agent = ConnectAgent(acmeAgent());
  ASSERT_TRUE(agent);
  Run([&]() -> asio::awaitable<void> {
    answerFirstRequest(*agent, {}, "part");
    auto response = co_await client.send(root, keyedChatRequest(Url("/e/prod/v1/chat/completions"), std::string(kAcmeKey)));
    EXPECT_TRUE(response);
    if (!response) co_return;
    auto part = co_await response->read(root);
    EXPECT_TRUE(part && *part == "part");
    response->close();  // drops the half-read connection
    // Leaving the connection must reach the agent as a cancel message, not just end the caller's
    // side.
    EXPECT_TRUE(co_await WaitFor([&] { return agent->cancels.size() == 1; }));
  }());
  ASSERT_EQ(agent->cancels.size(), 1u);
  EXPECT_EQ(agent->cancels[0], agent->order.front());
  // Waited for, not checked at once, since the relay may still be cleaning up the request when the
  // agent already has its cancel.
  EXPECT_TRUE(Run(WaitFor([&] { return relay->PublicInFlight() == 0; })));
}

TEST_F(RelayTest, ACallerThatStopsReadingIsCutWhileAnotherGoesOn) {
  // Room for four pieces of 64 KiB, while the slow answer has 512 of them, so the unread answer
  // must overflow it.
  config.Limits.StreamBufferBytes = 256 * 1024;
  StartRelay();
  auto agent = ConnectAgent(acmeAgent());
  ASSERT_TRUE(agent);
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::size_t kSlowPieces = 512;  // 32 MiB: far more than any socket buffer holds
  constexpr std::size_t kFastPieces = 32;   // 2 MiB
  // One handler serves both callers and tells them apart by the "slow" in the request path; the
  // fill byte differs as well.
  agent->SetHandler([&](TestAgent& a, const ReceivedRequest& r) -> asio::awaitable<void> {
    bool slow = r.start.Path.find("slow") != std::string::npos;
    std::map<std::string, std::string> headers;
    std::vector<std::string> none;
    // An Error that tests true means the write failed, and the handler stops without a res_end.
    if (co_await a.Respond(r.start.StreamID, 200, headers, none, false)) co_return;
    std::string piece(kPiece, slow ? 's' : 'f');
    for (std::size_t i = 0; i < (slow ? kSlowPieces : kFastPieces); ++i) {
      // Reads the agent's live record, because r is a copy made at req_end and never shows a later
      // cancel. The entry exists since req_start and is not erased, so at() finds it.
      if (a.requests.at(r.start.StreamID).cancelled) co_return;  // as the agent stops on cancel
      if (co_await a.SendBinary(protocol::EncodeFrame(r.start.StreamID, protocol::KindResponseBody, piece))) co_return;
    }
    protocol::StreamRef end{std::string(protocol::kTypeResEnd), r.start.StreamID};
    co_await a.SendText(protocol::Encode(end));
  });

  std::uint64_t fastBytes = 0;
  Run([&]() -> asio::awaitable<void> {
    // The slow caller: a socket with a small receive buffer that is never read.
    tcp::socket slow(io);
    slow.open(tcp::v4());
    // The small buffer is set before connecting, so little of the answer can pile up on the
    // caller's side before the relay is held back.
    slow.set_option(asio::socket_base::receive_buffer_size(4096));
    co_await slow.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port()), asio::as_tuple(asio::use_awaitable));
    std::string body = R"({"model":"llama3"})";
    // Written by hand on a raw socket so that nothing reads the response.
    std::string request = "POST /e/prod/v1/chat/completions?slow=1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                          std::string(kAcmeKey) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await asio::async_write(slow, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    // The cancel at the agent is the sign that the relay gave up on the slow caller. The outer Run
    // allows 30 seconds, more than this wait, so a timeout here shows as a failed expectation.
    EXPECT_TRUE(co_await WaitFor([&] { return !agent->cancels.empty(); }, 20s));

    // The same agent still serves another caller at full speed.
    std::string path = "/e/prod/v1/chat/completions?fast=1";
    net::HeaderList auth{{"Authorization", "Bearer " + std::string(kAcmeKey)}};
    std::string method = "POST";
    Answer fast = co_await Call(method, path, auth, body);
    EXPECT_EQ(fast.status, 200);
    fastBytes = fast.body.size();
  }(), 30s);
  // 32 pieces of 64 KiB make 2097152 bytes; a smaller count would mean the fast answer was cut
  // too.
  EXPECT_EQ(fastBytes, kFastPieces * kPiece);
  // Exactly one cancel, and for the first request, shows that the fast stream was left alone.
  ASSERT_EQ(agent->cancels.size(), 1u);
  EXPECT_EQ(agent->cancels[0], agent->order.front());
  EXPECT_THAT(output.str(), HasSubstr("caller too slow"));
}

TEST_F(RelayTest, AnAgentThatFallsSilentIsDropped) {
  // A short interval brings the pings, and then the drop, within the time the waits below allow.
  config.Limits.HeartbeatInterval = 100ms;
  StartRelay();
  auto agent = ConnectAgent(acmeAgent());
  ASSERT_TRUE(agent);
  // Two pings, so the agent has been through at least one full round of being asked and answering.
  EXPECT_TRUE(Run(WaitFor([&] { return agent->pings >= 2; })));
  EXPECT_FALSE(agent->closed);  // answering pings keeps it
  agent->GoSilent();
  // GoSilent stops the answers but not the reading, so the agent still sees the relay close the
  // connection.
  ASSERT_TRUE(Run(WaitFor([&] { return agent->closed; })));
  EXPECT_TRUE(Run(WaitFor([&] { return relay->Agents() == 0; })));
  auto answer = CallSync("POST", "/e/prod/v1/chat/completions", {{"Authorization", "Bearer " + std::string(kAcmeKey)}},
                         R"({"model":"llama3"})");
  // The endpoint is configured and the key is valid; 503 reports that no agent is left to serve
  // it.
  EXPECT_EQ(answer.status, 503);
  EXPECT_THAT(output.str(), HasSubstr("stopped answering"));
}

TEST_F(RelayTest, AnonymousSessionsFromRequestToPublicURL) {
  // Makes the second request from the same address hit the limit.
  config.Anonymous.PerAddress = 1;
  StartRelay();
  auto created = CallSync("POST", "/v1/anon/sessions", {{"Content-Type", "application/json"}},
                          R"({"cliVersion":"0.3.0","machineId":"m-anon"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.header("Cache-Control"), "no-store");
  auto session = json::parse(created.body).value();
  std::string id(session.at("sessionId").as_string());
  std::string consumer(session.at("consumerToken").as_string());
  std::string agentToken(session.at("agentToken").as_string());
  EXPECT_EQ(std::string(session.at("publicUrl").as_string()), relay->PublicURL() + "/a/" + id);
  EXPECT_GE(consumer.size(), 40u);
  EXPECT_NE(consumer, agentToken);
  EXPECT_FALSE(session.at("expiresAt").as_string().empty());

  // One session per address at a time.
  auto again = CallSync("POST", "/v1/anon/sessions", {}, R"({"cliVersion":"0.3.0","machineId":"m-2"})");
  EXPECT_EQ(again.status, 429);
  int retryAfter = std::stoi(again.header("Retry-After"));
  // The first session is only moments old, so the wait should be near 1800 seconds; the lower
  // bound leaves room for a slow machine.
  EXPECT_GT(retryAfter, 1700);
  EXPECT_LE(retryAfter, 1800);
  EXPECT_THAT(again.body, HasSubstr("\"message\""));

  AgentOptions o = acmeAgent("m-anon");
  o.token = agentToken;
  // The session's token alone leads the agent to its session, so no endpoint header is sent.
  o.endpoint = "";
  auto agent = ConnectAgent(o);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->ack().PublicURL, relay->PublicURL() + "/a/" + id);
  EXPECT_FALSE(agent->ack().ExpiresAt.IsZero());
  agent->SetHandler(EchoHandler);

  // Only the consumer token opens the session: the agent's own token and a workspace's API key
  // both get 401 below.
  EXPECT_EQ(CallSync("POST", "/a/" + id + "/v1/chat/completions", {{"Authorization", "Bearer " + consumer}},
                     R"({"model":"llama3"})").status, 200);
  EXPECT_EQ(CallSync("POST", "/a/" + id + "/v1/chat/completions", {{"Authorization", "Bearer " + agentToken}},
                     R"({"model":"llama3"})").status, 401);
  EXPECT_EQ(CallSync("POST", "/a/" + id + "/v1/chat/completions", {{"Authorization", "Bearer " + std::string(kAcmeKey)}},
                     R"({"model":"llama3"})").status, 401);
  // One request at the agent for three calls: the two refused ones stopped at the relay.
  EXPECT_EQ(agent->requests.size(), 1u);
  // Neither token may appear in what the relay printed.
  for (const std::string& secret : {consumer, agentToken}) EXPECT_THAT(output.str(), Not(HasSubstr(secret)));
}

TEST_F(RelayTest, AnonymousSessionsCanBeTurnedOff) {
  config.Anonymous.Enabled = false;
  StartRelay();
  auto refused = CallSync("POST", "/v1/anon/sessions", {}, R"({"cliVersion":"0.3.0","machineId":"m"})");
  // Creation is refused with 403 and a message the caller can show, not treated as an unknown
  // path.
  EXPECT_EQ(refused.status, 403);
  EXPECT_THAT(refused.body, HasSubstr("\"message\""));
}

TEST_F(RelayTest, AnAnonymousSessionEndsWithExpireAndItsTokenThenSaysSo) {
  // A life of 60 seconds lets the clock offsets below put the relay just before the end and then
  // just past it.
  config.Anonymous.TTL = std::chrono::seconds(60);
  StartRelay();
  auto created = CallSync("POST", "/v1/anon/sessions", {}, R"({"cliVersion":"0.3.0","machineId":"m-anon"})");
  ASSERT_EQ(created.status, 201);
  auto session = json::parse(created.body).value();
  std::string id(session.at("sessionId").as_string());
  AgentOptions o = acmeAgent("m-anon");
  o.token = std::string(session.at("agentToken").as_string());
  o.endpoint = "";
  // The relay's clock moves to a moment shortly before the end: the end is
  // kept in whole seconds, up to one earlier than the TTL says, and a busy
  // machine may take a while to connect.
  clockOffset = std::chrono::seconds(57);
  auto agent = ConnectAgent(o);
  ASSERT_TRUE(agent);
  // With the clock 57 seconds ahead, at most about three real seconds remain. The inner limit is
  // shorter than Run's, so a missing expire gives false here instead of an exception.
  ASSERT_TRUE(Run(WaitFor([&] { return agent->expires == 1; }, 10s), 20s));
  EXPECT_TRUE(Run(WaitFor([&] { return relay->Agents() == 0; })));
  // Sent without a key: the answer is 404 because the session itself is gone, not 401 for the
  // missing token.
  EXPECT_EQ(CallSync("GET", "/a/" + id + "/v1/models", {}).status, 404);

  clockOffset = std::chrono::seconds(61);
  // Connect is called directly because ConnectAgent would record the refusal as a test failure.
  auto late = Run(TestAgent::Connect(root, Port(), o));
  ASSERT_FALSE(late);
  // The refusal has to come as a WebSocket close; another kind of error, such as a timeout, holds
  // no CloseKind and fails the next line.
  const auto* kind = late.error().as<net::CloseKind>();
  ASSERT_TRUE(kind) << late.error().message();
  EXPECT_EQ(kind->code, 4410);
}

TEST_F(RelayTest, StoppingLetsRunningRequestsFinishThenDrainsTheAgents) {
  StartRelay();
  auto agent = ConnectAgent(acmeAgent());
  ASSERT_TRUE(agent);
  Answer first, second;
  Run([&]() -> asio::awaitable<void> {
    std::string method = "POST";
    std::string path = "/e/prod/v1/chat/completions";
    net::HeaderList auth{{"Authorization", "Bearer " + std::string(kAcmeKey)}};
    std::string body = R"({"model":"llama3"})";
    bool firstDone = false;
    // Runs beside the test, since Call returns only once the answer is complete, and the agent
    // completes it only after the stop.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      first = co_await Call(method, path, auth, body);
      firstDone = true;
    }, asio::detached);
    // The request must be with the agent before the stop, or the relay could refuse it as a new
    // one.
    co_await WaitFor([&] { return !agent->requests.empty() && agent->requests.begin()->second.ended; });
    stop.cancel();
    // Gives the relay time to act on the stop, so the second call arrives while it is draining.
    co_await root.sleep(Millis(20));
    // Expected to get 503: the relay still answers new callers but takes no more work while the
    // first request runs.
    second = co_await Call(method, path, auth, body);
    // The running request still completes.
    std::map<std::string, std::string> headers;
    std::vector<std::string> pieces{"done"};
    co_await agent->Respond(agent->order.front(), 200, headers, pieces, true);
    // Waits for both ends, because the spawned call writes to locals of this coroutine and Run of
    // the relay returns only after the drain.
    co_await WaitFor([&] { return firstDone && relayDone; }, 10s);
  }(), 20s);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "done");
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(agent->drains, 1);
  EXPECT_TRUE(relayDone);
  // The agent follows the server by default, so the single drain made it say bye and close its
  // side.
  EXPECT_TRUE(agent->closed);
}

}  // namespace
}  // namespace harlune::relay::test
