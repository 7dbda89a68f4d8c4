// Answers on a connection that agreed on flow control: a stream sends no
// more than its window until the server gives credit, other streams go on
// meanwhile, and its wait ends with the stream or the session. Without the
// agreement the agent offers it at the handshake and otherwise behaves as
// the plain protocol says.
#include <gmock/gmock.h>

#include "protocol/flow_control.hpp"
#include "protocol/frame.hpp"
#include "tunnel_fixture.hpp"

namespace harlune::tunnel::testing {
namespace {

using harlune::test::FakeReply;
using harlune::test::RecordedRequest;

constexpr std::uint64_t kWindow = 64 * 1024;
constexpr std::size_t kAnswer = 200 * 1024;

void sendRequest(Peer& peer, std::uint32_t id, std::string_view path) {
  peer.send_text(msg("req_start", {{"streamId", id}, {"providerId", ""}, {"method", "POST"}, {"path", path}}));
  peer.send_binary(bodyFrame(id, "{}"));
  peer.send_text(msg("req_end", {{"streamId", id}}));
}

class FlowControlTest : public TunnelTest {
 protected:
  // A local server whose answers are kAnswer bytes of a pattern, and a
  // session on a connection with flow control.
  std::shared_ptr<RunningSession> serving(std::optional<std::uint64_t> window) {
    local.on_request([](const RecordedRequest&) {
      FakeReply reply;
      reply.body = pattern();
      return reply;
    });
    discover({local.base_url()});
    flowWindow = window;
    auto r = start();
    EXPECT_TRUE(r->peer);
    if (r->peer) handshake(*r->peer);
    return r;
  }

  static std::string pattern() {
    std::string body(kAnswer, 'x');
    for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i / 997 % 26);
    return body;
  }

  // Reads frames of stream `id` until `bytes` arrived in all; fails on
  // anything but metrics, providers and pongs.
  std::string framesOf(Peer& peer, std::uint32_t id, std::size_t bytes) {
    std::string got;
    while (got.size() < bytes) {
      auto frame = nextFrame(peer);
      EXPECT_TRUE(frame) << "after " << got.size() << " bytes";
      if (!frame) break;
      EXPECT_EQ(frame->id, id);
      got += frame->payload;
    }
    return got;
  }

  static std::string credit(std::uint32_t id, std::uint64_t bytes) {
    return msg("credit", {{"streamId", id}, {"bytes", bytes}});
  }

  LocalServer local{harlune::test::openai_spec({"m1"})};
};

TEST_F(FlowControlTest, AStreamWaitsForCreditWhileOthersGoOn) {
  auto r = serving(kWindow);
  ASSERT_TRUE(r->peer);
  sendRequest(*r->peer, 1, "/v1/chat/completions");
  ASSERT_TRUE(nextOf(*r->peer, "res_start"));
  std::string got = framesOf(*r->peer, 1, kWindow);
  EXPECT_EQ(got.size(), kWindow);

  // The window is spent: the next thing the agent sends is the answer to a
  // ping, not more of the stream.
  r->peer->send_text(msg("ping", {{"ts", 1}}));
  ASSERT_TRUE(nextOf(*r->peer, "pong"));

  // Credit for streams it does not have, and unreadable credit, change
  // nothing; the latter is reported.
  r->peer->send_text(credit(99, kWindow));
  r->peer->send_text(msg("credit", {{"streamId", 1}, {"bytes", "lots"}}));
  r->peer->send_text(msg("credit", {{"streamId", 1}, {"bytes", 0}}));
  EXPECT_TRUE(ui.wait_line("warn: ignoring a malformed credit message"));
  r->peer->send_text(msg("ping", {{"ts", 2}}));
  ASSERT_TRUE(nextOf(*r->peer, "pong"));

  // Credit lets exactly that much more out; past the window it is capped.
  r->peer->send_text(credit(1, 1000));
  got += framesOf(*r->peer, 1, 1000);
  EXPECT_EQ(got.size(), kWindow + 1000);
  r->peer->send_text(credit(1, 10 * kAnswer));
  got += framesOf(*r->peer, 1, kWindow);
  r->peer->send_text(msg("ping", {{"ts", 3}}));
  ASSERT_TRUE(nextOf(*r->peer, "pong"));
  EXPECT_EQ(got.size(), 2 * kWindow + 1000);

  // Another stream is not held up by the first one's wait.
  sendRequest(*r->peer, 2, "/v1/chat/completions");
  ASSERT_TRUE(nextOf(*r->peer, "res_start"));
  EXPECT_EQ(framesOf(*r->peer, 2, kWindow).size(), kWindow);

  // Credit for the rest, a window at a time: the answer completes intact.
  while (got.size() < kAnswer) {
    r->peer->send_text(credit(1, kWindow));
    got += framesOf(*r->peer, 1, std::min<std::size_t>(kWindow, kAnswer - got.size()));
  }
  EXPECT_EQ(got, pattern());
  auto end = nextOf(*r->peer, "res_end");
  ASSERT_TRUE(end);
  EXPECT_EQ(num(end->json, "streamId"), 1);
}

TEST_F(FlowControlTest, TheWaitForCreditEndsWithTheStreamOrTheSession) {
  auto r = serving(kWindow);
  ASSERT_TRUE(r->peer);
  sendRequest(*r->peer, 1, "/v1/chat/completions");
  ASSERT_TRUE(nextOf(*r->peer, "res_start"));
  framesOf(*r->peer, 1, kWindow);
  r->peer->send_text(msg("cancel", {{"streamId", 1}}));
  ASSERT_TRUE(ui.wait_requests(1));
  EXPECT_EQ(ui.requests().back().Status, 499);
  EXPECT_EQ(inflight(), 0);

  // A stream waiting when the user stops the agent does not hold it up.
  sendRequest(*r->peer, 2, "/v1/chat/completions");
  ASSERT_TRUE(nextOf(*r->peer, "res_start"));
  framesOf(*r->peer, 2, kWindow);
  stopRun(*r);
  Error err = ended(*r);
  EXPECT_NE(err.message(), "the session did not end in time");
  EXPECT_EQ(inflight(), 0);
}

TEST_F(FlowControlTest, WithoutTheServersAgreementTheAnswerFlowsAsBefore) {
  auto r = serving(std::nullopt);
  ASSERT_TRUE(r->peer);
  auto handshakes = server.handshakes();
  ASSERT_FALSE(handshakes.empty());
  EXPECT_EQ(handshakes.back().header(protocol::kFlowControlHeader), protocol::kFlowControlOffer);

  // A credit message means nothing on such a connection.
  r->peer->send_text(credit(1, 1));
  sendRequest(*r->peer, 1, "/v1/chat/completions");
  ASSERT_TRUE(nextOf(*r->peer, "res_start"));
  EXPECT_EQ(framesOf(*r->peer, 1, kAnswer), pattern());
  ASSERT_TRUE(nextOf(*r->peer, "res_end"));
  for (const auto& line : ui.lines()) EXPECT_EQ(line.find("credit"), std::string::npos) << line;
}

}  // namespace
}  // namespace harlune::tunnel::testing
