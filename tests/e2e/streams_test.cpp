// Callers that do not take their whole answer: one that goes away gives its
// stream back on the relay and on the agent, and one that stops reading is
// cut without holding up the other callers of the same machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/tunnel_fixture.hpp"
#include "support/fake_streaming_server.hpp"

namespace harlune::e2e {
namespace {

using ::testing::StartsWith;


TEST_F(TunnelTest, ACallerThatGoesAwayFreesItsStreamOnBothSides) {
  // Fewer streams than callers below: each stream given up must come back
  // on both sides before the next caller can be served.
  relaySettings.maxStreams = 2;
  StartRelay();
  Agent& agent = StartAgent();
  openai.answer([](const test::RecordedRequest& r) -> std::optional<test::FakeReply> {
    if (r.target != "/v1/chat/completions") return std::nullopt;
    // The first event, then the answer stays open until the agent hangs up.
    test::FakeReply reply = test::sse_reply({R"({"piece":0})"});
    reply.ending = test::FakeReply::Ending::Hold;
    return reply;
  });

  const std::string url = agent.publicURL + "/v1/chat/completions";
  for (std::size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE("caller " + std::to_string(i));
    // The caller reads the first event and hangs up.
    auto leave = [&]() -> asio::awaitable<std::string> {
      net::HttpRequest request;
      request.method = "POST";
      request.url = url;
      request.headers = Auth();
      request.body = net::body_from_string(std::string(kStreamedChat));
      auto response = co_await client.send(root, std::move(request));
      if (!response) co_return "send: " + response.error().message();
      if (response->status() != 200) co_return "status " + std::to_string(response->status());
      auto piece = co_await response->read(root);
      if (!piece || piece->empty()) co_return "no first event";
      response->close();
      co_return std::string("ok");
    };
    ASSERT_EQ(Run(leave()), "ok");

    EXPECT_TRUE(WaitEvents(*relay, {{"event", "request"}, {"note", "caller went away"}}, i));
    EXPECT_TRUE(WaitEvents(*agent.process, {{"event", "request"}, {"status", "499"}}, i)) << "the agent's stream";
    auto received = openai.received("/v1/chat/completions");
    ASSERT_EQ(received.size(), i);
    EXPECT_TRUE(openai.http().wait_connection_closed(received.back().connection, kStep))
        << "the agent kept the model server's answer open";
  }

  openai.answer({});
  test::Fetched got = Call("POST", url, Auth(), std::string(kStreamedChat));
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, R"({"served_by":"openai"})");
}

TEST_F(TunnelTest, ACallerThatStopsReadingIsCutWhileAnotherCallerCompletes) {
  constexpr std::uint64_t kStreamBuffer = 4ull << 20;
  relaySettings.streamBufferBytes = kStreamBuffer;
  // With flow control the agent waits for the stalled caller instead of
  // overflowing its buffer; the caller is cut when it takes nothing for this
  // long.
  relaySettings.idleTimeoutMs = 3000;
  StartRelay();
  Agent& agent = StartAgent();
  // The slow caller's answer is far larger than the socket buffers and the
  // relay's buffer for it together. The other caller's fits in that buffer,
  // so it is never cut however slowly this test reads on a busy machine; it
  // only completes if the stalled stream leaves the agent's connection free.
  constexpr std::uint64_t kSlowAnswer = 256ull << 20;
  constexpr std::uint64_t kFastAnswer = kStreamBuffer - (512 << 10);
  openai.answer([](const test::RecordedRequest& r) -> std::optional<test::FakeReply> {
    if (r.target != "/v1/completions") return std::nullopt;
    test::FakeReply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.generatedBytes = r.body.find("slow") != std::string::npos ? kSlowAnswer : kFastAnswer;
    return reply;
  });
  const std::string url = agent.publicURL + "/v1/completions";
  auto request = [&](std::string prompt) {
    net::HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.headers = Auth();
    r.body = net::body_from_string(R"({"model":"gpt-e2e","prompt":")" + prompt + R"("})");
    return r;
  };
  // Reads the rest of an answer: "end after N" or "cut after N".
  auto drain = [&](net::HttpResponse& response, std::uint64_t got) -> asio::awaitable<std::string> {
    for (;;) {
      auto piece = co_await response.read(root);
      if (!piece) co_return "cut after " + std::to_string(got);
      if (piece->empty()) co_return "end after " + std::to_string(got);
      got += piece->size();
    }
  };

  // The slow caller takes the head and a first piece, then reads no more.
  std::optional<net::HttpResponse> slow;
  std::uint64_t slowGot = 0;
  auto startSlow = [&]() -> asio::awaitable<std::string> {
    auto response = co_await client.send(root, request("slow"));
    if (!response) co_return "send: " + response.error().message();
    if (response->status() != 200) co_return "status " + std::to_string(response->status());
    auto piece = co_await response->read(root);
    if (!piece || piece->empty()) co_return "no first piece";
    slowGot = piece->size();
    slow.emplace(std::move(*response));
    co_return std::string("ok");
  };
  ASSERT_EQ(Run(startSlow()), "ok");

  // Meanwhile another caller of the same machine gets all of its answer.
  auto fast = [&]() -> asio::awaitable<std::string> {
    auto response = co_await client.send(root, request("fast"));
    if (!response) co_return "send: " + response.error().message();
    if (response->status() != 200) co_return "status " + std::to_string(response->status());
    co_return co_await drain(*response, 0);
  };
  EXPECT_EQ(Run(fast(), kBulk), "end after " + std::to_string(kFastAnswer));

  EXPECT_TRUE(WaitEvents(*relay, {{"event", "request"}, {"note", "caller took nothing for too long: stream cancelled"}}));
  EXPECT_TRUE(WaitEvents(*agent.process, {{"event", "request"}, {"status", "499"}})) << "the agent's stream";
  // Reading again, the slow caller finds its answer cut short.
  std::string rest = Run(drain(*slow, slowGot), kBulk);
  EXPECT_THAT(rest, StartsWith("cut after ")) << rest;
  slow.reset();
  auto completions = openai.received("/v1/completions");
  ASSERT_EQ(completions.size(), 2u);
}

}  // namespace
}  // namespace harlune::e2e
