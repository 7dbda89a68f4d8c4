// Time-outs and cancellation of HTTP exchanges, phase by phase: connecting,
// waiting for the response head, reading the body. Limits are shrunk to
// tens of milliseconds; waits are for events, bounded by the test runner.
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "http_test_support.hpp"

namespace harlune::net {
namespace {

using test::FakeHttpServer;
using test::FakeReply;
using test::RecordedRequest;
using ::testing::HasSubstr;

FakeReply silent() {
  FakeReply r;
  r.noAnswer = true;
  return r;
}

// Head and a first chunk, then a connection held open without an end.
FakeReply stalledBody() {
  FakeReply r;
  r.chunks = {"first"};
  r.ending = FakeReply::Ending::Hold;
  return r;
}

TEST_F(HttpTest, ConnectTimeOut) {
  test::StalledListener listener;
  if (!listener.stalled()) GTEST_SKIP() << "this kernel answered every connection attempt";
  HttpClient client(io.get_executor(), HttpOptions{.connectTimeout = Millis(50)});
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  auto got = get(client, url);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(is_timeout(got.error));
  EXPECT_EQ(got.error.message(), "GET " + url + ": dial tcp 127.0.0.1:" + std::to_string(listener.port()) + ": i/o timeout");
}

TEST_F(HttpTest, HeadAndWholeRequestTimeOuts) {
  struct Case {
    const char* name;
    HttpOptions options;
    FakeReply reply;
    std::string body;  // read before the limit passed
    std::string cause;
  };
  for (const Case& c : std::vector<Case>{
           {"head", HttpOptions{.headTimeout = Millis(50)}, silent(), "", "timeout awaiting response headers"},
           {"whole request, waiting for the head", HttpOptions{.totalTimeout = Millis(50)}, silent(), "",
            "request timeout exceeded while awaiting headers"},
           {"whole request, reading the body", HttpOptions{.totalTimeout = Millis(100)}, stalledBody(), "first",
            "request timeout exceeded while reading body"},
       }) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const RecordedRequest&) { return c.reply; });
    HttpClient client(io.get_executor(), c.options);
    auto got = get(client, server.url("/slow"));
    ASSERT_TRUE(got.error);
    EXPECT_TRUE(is_timeout(got.error)) << got.error.message();
    EXPECT_TRUE(got.error.as<RequestErrorKind>());
    EXPECT_EQ(got.error.cause().message(), c.cause);
    EXPECT_EQ(got.body, c.body);
    // The timed-out connection is closed, not kept.
    EXPECT_TRUE(server.wait_open_connections(0));
  }
}

// Cancels `ctx` once the current coroutine has suspended: whatever it waits
// for is pending when the cancellation comes.
void cancelSoon(asio::io_context& io, Context ctx, Error cause) {
  asio::co_spawn(io, [ctx, cause]() -> asio::awaitable<void> {
    ctx.cancel(cause);
    co_return;
  }, asio::detached);
}

TEST_F(HttpTest, CancellingWhileConnectingReturnsTheCause) {
  test::StalledListener listener;
  if (!listener.stalled()) GTEST_SKIP() << "this kernel answered every connection attempt";
  HttpClient client(io.get_executor());
  Context ctx = root.child();
  Error stop = Error::make("stopped by test");
  auto got = test::run_async(io, [&]() -> asio::awaitable<Error> {
    cancelSoon(io, ctx, stop);
    auto response = co_await client.send(ctx, plain_get("http://127.0.0.1:" + std::to_string(listener.port()) + "/"));
    co_return response ? Error{} : response.error();
  }());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is(stop));
  EXPECT_EQ(got->cause().message(), "stopped by test");
}

TEST_F(HttpTest, CancellingWhileWaitingForTheHeadClosesTheConnection) {
  Context ctx = root.child();
  Error stop = Error::make("stopped by test");
  // The server cancels the client's context once it holds the request.
  FakeHttpServer server([&](const RecordedRequest&) {
    asio::post(io, [ctx, stop] { ctx.cancel(stop); });
    return silent();
  });
  HttpClient client(io.get_executor());
  auto got = fetch(client, plain_get(server.url("/")), ctx);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error.is(stop));
  EXPECT_FALSE(is_timeout(got.error));
  EXPECT_TRUE(server.wait_open_connections(0));
}

TEST_F(HttpTest, CancellingWhileReadingTheBodyClosesTheConnection) {
  struct Case {
    const char* name;
    bool readPending;  // cancel during a pending read, or between reads
  };
  for (const Case& c : std::vector<Case>{{"pending read", true}, {"between reads", false}}) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([](const RecordedRequest& r) {
      return r.target == "/stall" ? stalledBody() : FakeReply::text(200, "fine");
    });
    HttpClient client(io.get_executor());
    Context ctx = root.child();
    Error stop = Error::make("stopped by test");
    auto got = test::run_async(io, [&]() -> asio::awaitable<std::pair<std::string, Error>> {
      auto response = co_await client.send(ctx, plain_get(server.url("/stall")));
      if (!response) co_return std::pair{std::string(), response.error()};
      auto first = co_await response->read(ctx);
      std::string seen = first ? std::string(*first) : "";
      if (c.readPending) {
        cancelSoon(io, ctx, stop);
      } else {
        ctx.cancel(stop);
      }
      auto second = co_await response->read(root);  // the request's own context was cancelled
      co_return std::pair{seen, second ? Error{} : second.error()};
    }());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "first");
    ASSERT_TRUE(got->second);
    EXPECT_TRUE(got->second.is(stop)) << got->second.message();
    EXPECT_TRUE(server.wait_open_connections(0));
    // Nothing half-read is reused: the next request opens a new connection.
    auto next = get(client, server.url("/fine"));
    EXPECT_FALSE(next.error);
    EXPECT_EQ(server.connections(), 2u);
  }
}

TEST_F(HttpTest, ACancelledReadContextEndsOnlyThatRead) {
  // A read under a context of its own (not the request's) ends with that
  // context's cause, and the half-read connection is closed.
  FakeHttpServer server([](const RecordedRequest&) { return stalledBody(); });
  HttpClient client(io.get_executor());
  Error stop = Error::make("reader gave up");
  auto got = test::run_async(io, [&]() -> asio::awaitable<Error> {
    auto response = co_await client.send(root, plain_get(server.url("/")));
    if (!response) co_return response.error();
    (void)co_await response->read(root);
    Context reader = root.child();
    cancelSoon(io, reader, stop);
    auto piece = co_await response->read(reader);
    co_return piece ? Error{} : piece.error();
  }());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is(stop));
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(server.wait_open_connections(0));
}

TEST_F(HttpTest, AnEndedContextSendsNothing) {
  FakeHttpServer server;
  HttpClient client(io.get_executor());
  Context ctx = root.child();
  ctx.cancel();
  auto got = fetch(client, plain_get(server.url("/")), ctx);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(is_canceled(got.error));
  EXPECT_EQ(server.connections(), 0u);
}

}  // namespace
}  // namespace harlune::net
