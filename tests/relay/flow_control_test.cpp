// Answers on connections that agreed on flow control: a caller that reads
// slowly slows only its own answer and is never cut, the agent is held to
// its window, and an agent that did not offer the extension sees none of it.
#include <gmock/gmock.h>

#include <boost/asio/write.hpp>

#include "protocol/flow_control.hpp"
#include "protocol/frame.hpp"
#include "relay_fixture.hpp"

namespace harlune::relay::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tcp = asio::ip::tcp;

AgentOptions flowAgent(bool flowControl) {
  AgentOptions o;
  o.token = std::string(kAcmeAgentToken);
  o.endpoint = "prod";
  o.providers = {TestProvider("ollama", {"ollama-native", "openai"}, {"llama3:latest"})};
  o.flowControl = flowControl;
  return o;
}

net::HttpRequest chatRequest(std::string url, std::string query) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url) + query;
  request.headers = {{"Authorization", "Bearer " + std::string(kAcmeKey)}};
  request.body = net::body_from_string(R"({"model":"llama3","stream":true})");
  return request;
}

class FlowControlTest : public RelayTest {
 protected:
  static constexpr std::uint64_t kWindow = 128 * 1024;
  // Far more than the window and any socket buffer between relay and caller.
  static constexpr std::uint64_t kAnswer = 32ull << 20;
  static constexpr std::size_t kFrame = 16 * 1024;

  void SetUp() override { config.Limits.StreamBufferBytes = kWindow; }
};

TEST_F(FlowControlTest, ACallerThatPausesGetsItsWholeAnswerWhileAnotherGoesOn) {
  StartRelay();
  auto agent = ConnectAgent(flowAgent(true));
  ASSERT_TRUE(agent);
  ASSERT_EQ(agent->window, kWindow);
  agent->SetHandler([&](TestAgent& a, const ReceivedRequest& r) -> asio::awaitable<void> {
    bool slow = r.start.Path.find("slow") != std::string::npos;
    std::vector<std::string> none;
    if (co_await a.Respond(r.start.StreamID, 200, {}, none, false)) co_return;
    co_await a.SendWithinCredit(r.start.StreamID, slow ? kAnswer : 2ull << 20, kFrame, slow ? 's' : 'f');
  });

  Run([&]() -> asio::awaitable<void> {
    auto slow = co_await client.send(root, chatRequest(Url("/e/prod/v1/chat/completions"), "?slow=1"));
    EXPECT_TRUE(slow);
    if (!slow) co_return;
    auto first = co_await slow->read(root);
    EXPECT_TRUE(first && !first->empty());
    std::uint64_t got = first ? first->size() : 0;
    // The caller stops reading: the answer fills the sockets and the
    // relay's window, and then the agent waits for credit that does not
    // come, having sent only a part of the answer.
    std::uint32_t slowID = agent->order.front();
    auto stalled = [&] { return agent->sent[slowID] == agent->credits[slowID] + kWindow; };
    EXPECT_TRUE(co_await WaitFor(stalled));

    // Another caller of the same agent is served meanwhile.
    auto fast = co_await client.send(root, chatRequest(Url("/e/prod/v1/chat/completions"), "?fast=1"));
    EXPECT_TRUE(fast);
    if (fast) {
      auto all = co_await fast->read_all(root, 4u << 20);
      EXPECT_TRUE(all && all->size() == (2u << 20));
    }
    EXPECT_TRUE(stalled());
    EXPECT_LT(agent->sent[slowID], kAnswer / 2) << "the relay took the answer without the caller";

    // Back to reading: everything arrives, nothing was cut.
    bool intact = true;
    for (;;) {
      auto piece = co_await slow->read(root);
      EXPECT_TRUE(piece) << piece.error().message();
      if (!piece || piece->empty()) break;
      intact = intact && piece->find_first_not_of('s') == std::string_view::npos;
      got += piece->size();
    }
    EXPECT_TRUE(intact);
    EXPECT_EQ(got, kAnswer);
  }(), 60s);
  EXPECT_TRUE(agent->cancels.empty());
  EXPECT_TRUE(agent->badCredits.empty());
  EXPECT_THAT(output.str(), Not(HasSubstr("caller too slow")));
}

TEST_F(FlowControlTest, AnAgentThatSendsPastItsWindowLosesThatStreamOnly) {
  StartRelay();
  auto agent = ConnectAgent(flowAgent(true));
  ASSERT_TRUE(agent);
  agent->SetHandler([&](TestAgent& a, const ReceivedRequest& r) -> asio::awaitable<void> {
    std::vector<std::string> none;
    if (co_await a.Respond(r.start.StreamID, 200, {}, none, false)) co_return;
    if (r.start.Path.find("greedy") == std::string::npos) {
      co_await a.SendWithinCredit(r.start.StreamID, 64 * 1024, kFrame, 'f');
      co_return;
    }
    // Ignores its credit: far more than the window and every socket buffer
    // between relay and caller hold, until it is told to stop.
    std::string piece(kFrame, 'g');
    for (std::uint64_t sent = 0; sent < kAnswer; sent += kFrame) {
      if (a.requests.at(r.start.StreamID).cancelled) co_return;
      if (co_await a.SendBinary(protocol::EncodeFrame(r.start.StreamID, protocol::KindResponseBody, piece))) co_return;
    }
  });
  Run([&]() -> asio::awaitable<void> {
    // The greedy stream's caller: a socket with a small receive buffer that
    // is not read until the stream was cut.
    tcp::socket caller = co_await RawCaller(4096);
    std::string body = R"({"model":"llama3"})";
    std::string request = "POST /e/prod/v1/chat/completions?greedy=1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                          std::string(kAcmeKey) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await asio::async_write(caller, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(co_await WaitFor([&] { return agent->cancels.size() == 1; }, 20s));

    // The connection goes on for the agent's other streams.
    auto other = co_await client.send(root, chatRequest(Url("/e/prod/v1/chat/completions"), "?other=1"));
    EXPECT_TRUE(other);
    if (other) {
      auto all = co_await other->read_all(root, 1u << 20);
      EXPECT_TRUE(all && all->size() == 64u * 1024);
    }

    // What reached the cut caller does not read as a complete answer.
    std::string received;
    char buffer[64 * 1024];
    for (;;) {
      auto [ec, n] = co_await caller.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      received.append(buffer, n);
      if (ec) break;
    }
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200"));
    EXPECT_FALSE(received.ends_with("0\r\n\r\n")) << "a cut answer ends like a whole one";
  }(), 40s);
  EXPECT_FALSE(agent->closed);
  EXPECT_THAT(output.str(), HasSubstr("sent past its window"));
}

class PlainAnswersTest : public FlowControlTest {
 protected:
  // Connects `options`' agent and checks that the connection runs without
  // flow control: no window in the 101, a whole answer, no credit.
  void ExpectNoFlowControl(AgentOptions options) {
    StartRelay();
    auto agent = ConnectAgent(std::move(options));
    ASSERT_TRUE(agent);
    EXPECT_FALSE(agent->window);
    agent->SetHandler([&](TestAgent& a, const ReceivedRequest& r) -> asio::awaitable<void> {
      std::vector<std::string> pieces(8, std::string(kFrame, 'p'));
      co_await a.Respond(r.start.StreamID, 200, {}, pieces, true);
    });
    Run([&]() -> asio::awaitable<void> {
      auto answer = co_await client.send(root, chatRequest(Url("/e/prod/v1/chat/completions"), ""));
      EXPECT_TRUE(answer);
      if (!answer) co_return;
      auto all = co_await answer->read_all(root, 1u << 20);
      EXPECT_TRUE(all && all->size() == 8 * kFrame);
    }());
    EXPECT_TRUE(agent->credits.empty());
  }
};

TEST_F(PlainAnswersTest, AnAgentThatDidNotOfferItGetsNoWindowAndNoCredit) { ExpectNoFlowControl(flowAgent(false)); }

TEST_F(PlainAnswersTest, ARelayWithFlowControlTurnedOffDeclinesTheOffer) {
  config.Limits.FlowControl = false;
  ExpectNoFlowControl(flowAgent(true));
}

}  // namespace
}  // namespace harlune::relay::test
