// Servers that answer before they have read the whole request body, as
// model servers do when they refuse a request (401 without the API key,
// 413 or 400 from validation): the answer is the response, the rest of the
// body is not sent, and the connection is not used again.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>

#include "http_test_support.hpp"

namespace harlune::net {
namespace {

using test::FakeHttpServer;
using test::FakeReply;
using test::RecordedRequest;

// More than the socket buffers of both ends hold, so a server that stops
// reading stops the sender.
constexpr std::uint64_t kBigBody = 32ull << 20;
constexpr std::uint64_t kReadBeforeAnswer = 4096;

// `total` bytes in 64 KiB pieces, counting what was taken from it.
class CountingBody final : public BodySource {
 public:
  CountingBody(std::uint64_t total, bool knownLength) : total_(total), known_(knownLength) {}
  std::optional<std::uint64_t> size() const override {
    return known_ ? std::optional<std::uint64_t>(total_) : std::nullopt;
  }
  asio::awaitable<Result<std::string_view>> read(Context ctx) override {
    if (ctx.done()) co_return fail(ctx.cause());
    static const std::string fill(64 * 1024, 'x');
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(total_ - bytesRead, fill.size()));
    bytesRead += n;
    co_return std::string_view(fill.data(), n);
  }
  std::uint64_t bytesRead = 0;

 private:
  std::uint64_t total_;
  bool known_;
};

HttpRequest bigPost(std::string url, std::shared_ptr<BodySource> body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

TEST_F(HttpTest, AnAnswerBeforeTheBodyEndsIsTheResponse) {
  struct Case {
    const char* name;
    int status;
    FakeReply::Ending ending;
    bool knownLength;
    bool tls;
  };
  const std::string refusal = R"({"error":"refused"})";
  for (const Case& c : std::vector<Case>{
           {"401, then the server closes", 401, FakeReply::Ending::Close, true, false},
           {"413 to a chunked body, then the server closes", 413, FakeReply::Ending::Close, false, false},
           {"400, then the server keeps the connection and reads nothing", 400, FakeReply::Ending::Stall, true, false},
           {"the same over TLS", 400, FakeReply::Ending::Stall, false, true},
           {"401 over TLS, then the server closes", 401, FakeReply::Ending::Close, true, true},
       }) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(
        [&](const RecordedRequest& r) {
          if (r.target == "/next") return FakeReply::text(200, "next");
          FakeReply reply = FakeReply::json(c.status, refusal);
          reply.ending = c.ending;
          return reply;
        },
        FakeHttpServer::Options{.tls = c.tls, .answerAfterBody = kReadBeforeAnswer});
    HttpClient client(io.get_executor(), HttpOptions{.headTimeout = Millis(60'000), .extraCaPem = server.ca_pem()});
    auto body = std::make_shared<CountingBody>(kBigBody, c.knownLength);
    auto got = fetch(client, bigPost(server.url("/upload"), body));
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, refusal);
    auto seen = server.recorded();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].complete);
    EXPECT_EQ(seen[0].bodySize, kReadBeforeAnswer);
    EXPECT_EQ(seen[0].chunked, !c.knownLength);
    // Sending stopped with the answer: the server could not have taken it all.
    EXPECT_LT(body->bytesRead, kBigBody);

    // The connection was left in the middle of a request: never reused.
    auto next = get(client, server.url("/next"));
    ASSERT_FALSE(next.error) << next.error.message();
    EXPECT_EQ(next.body, "next");
    EXPECT_EQ(server.connections(), 2u);
  }
}

TEST_F(HttpTest, AnEarlyAnswerFromAServerThatReadsOnIsTheResponseToo) {
  // The server answers early and then drains the rest while it waits for
  // the client to close: the answer still ends the exchange, and the
  // connection is not pooled.
  FakeHttpServer server(
      [](const RecordedRequest&) {
        FakeReply reply = FakeReply::json(401, "{}");
        reply.ending = FakeReply::Ending::Hold;
        return reply;
      },
      FakeHttpServer::Options{.answerAfterBody = kReadBeforeAnswer});
  HttpClient client(io.get_executor());
  auto got = fetch(client, bigPost(server.url("/upload"), std::make_shared<CountingBody>(kBigBody, false)));
  ASSERT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(got.status, 401);
  EXPECT_TRUE(server.wait_open_connections(0));
}

TEST_F(HttpTest, TheHeadLimitRunsWhileTheBodyIsSent) {
  // A server that neither reads the body nor answers: the send blocks on a
  // full window, and the head limit, counted from the start of the send,
  // still ends the exchange.
  FakeHttpServer server([](const RecordedRequest&) { return FakeReply::stall(); },
                        FakeHttpServer::Options{.answerAfterBody = kReadBeforeAnswer});
  HttpClient client(io.get_executor(), HttpOptions{.headTimeout = Millis(100)});
  auto body = std::make_shared<CountingBody>(kBigBody, true);
  auto got = fetch(client, bigPost(server.url("/upload"), body));
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(is_timeout(got.error)) << got.error.message();
  EXPECT_EQ(got.error.cause().message(), "timeout awaiting response headers");
  EXPECT_LT(body->bytesRead, kBigBody);
}

TEST_F(HttpTest, CancellingDuringAnUploadEndsTheSendToo) {
  // The caller goes while the body is stuck on a server that stopped
  // reading: the exchange ends with the caller's cause, and the body is
  // not touched once it has returned.
  Context ctx = root.child();
  Error stop = Error::make("stopped by test");
  FakeHttpServer server(
      [&](const RecordedRequest&) {
        asio::post(io, [ctx, stop] { ctx.cancel(stop); });
        return FakeReply::stall();
      },
      FakeHttpServer::Options{.answerAfterBody = kReadBeforeAnswer});
  HttpClient client(io.get_executor(), HttpOptions{.headTimeout = Millis(60'000)});
  auto body = std::make_shared<CountingBody>(kBigBody, true);
  auto got = fetch(client, bigPost(server.url("/upload"), body), ctx);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error.is(stop)) << got.error.message();
  EXPECT_FALSE(is_timeout(got.error));
  const std::uint64_t taken = body->bytesRead;
  EXPECT_LT(taken, kBigBody);
  io.restart();
  io.poll();
  EXPECT_EQ(body->bytesRead, taken);
}

}  // namespace
}  // namespace harlune::net
