// Local servers that answer an upload before they have read all of it: the
// caller gets the server's own answer, with the model named in as much of
// the body as was sent, and a server that stops reading cannot hold the
// request past the head limit.
#include <gtest/gtest.h>

#include "proxy_fixture.hpp"

namespace harlune::proxy::test {
namespace {

// More than the socket buffers of both ends hold.
constexpr std::uint64_t kBigBody = 32ull << 20;
constexpr std::uint64_t kReadBeforeAnswer = 4096;

std::shared_ptr<PiecesBody> bigChatBody() {
  return PiecesBody::generated(kBigBody, {R"({"model":"llama3:8b","messages":[{"role":"user","content":")"});
}

TEST_F(ProxyTest, AnEarlyAnswerReachesTheSink) {
  struct Case {
    const char* name;
    int status;
    FakeReply::Ending ending;
  };
  const std::string refusal = R"({"error":{"message":"invalid api key"}})";
  for (const Case& c : std::vector<Case>{
           {"401, then the server closes", 401, FakeReply::Ending::Close},
           {"413, then the server closes", 413, FakeReply::Ending::Close},
           {"400, then the server keeps the connection and reads nothing", 400, FakeReply::Ending::Stall},
       }) {
    SCOPED_TRACE(c.name);
    sink = RecordingSink(io.get_executor());
    FakeHttpServer server(
        [&](const RecordedRequest&) {
          FakeReply reply = FakeReply::json(c.status, refusal);
          reply.ending = c.ending;
          return reply;
        },
        FakeHttpServer::Options{.answerAfterBody = kReadBeforeAnswer});
    auto body = bigChatBody();
    Outcome out = run(server.base_url(), "POST", "/v1/chat/completions", {}, body);
    ASSERT_TRUE(out.Err.ok()) << out.Err.message();
    EXPECT_EQ(out.Status, c.status);
    EXPECT_EQ(out.Model, "llama3:8b");
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"Start " + std::to_string(c.status), "Write " + refusal, "End"}));
    EXPECT_EQ(sink.headers.at("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_LT(body->bytesRead, kBigBody);
    auto seen = server.last_request();
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->complete);
  }
}

TEST_F(ProxyTest, AServerThatStopsReadingTimesOutAtTheHeadLimit) {
  net::HttpOptions options = ClientOptions();
  options.headTimeout = std::chrono::milliseconds(100);
  proxy = New(io.get_executor(), options);
  FakeHttpServer server([](const RecordedRequest&) { return FakeReply::stall(); },
                        FakeHttpServer::Options{.answerAfterBody = kReadBeforeAnswer});
  auto body = bigChatBody();
  Outcome out = run(server.base_url(), "POST", "/v1/chat/completions", {}, body);
  EXPECT_EQ(out.Status, 502);
  EXPECT_TRUE(is_timeout(out.Err)) << out.Err.message();
  EXPECT_EQ(sink.calls,
            std::vector<std::string>{"Fail upstream_timeout: local model server timed out: timeout awaiting response headers"});
  EXPECT_LT(body->bytesRead, kBigBody);
}

}  // namespace
}  // namespace harlune::proxy::test
