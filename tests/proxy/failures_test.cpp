// Every way a forwarded request can fail, with what the sink is told.
#include <gtest/gtest.h>

#include "proxy/limited_tee.hpp"
#include "proxy_fixture.hpp"

namespace harlune::proxy::test {
namespace {

TEST_F(ProxyTest, RefusedRoutesNeverReachTheServer) {
  FakeHttpServer server;
  // Besides routes and methods that are not offered, the list has variants of known paths: a
  // trailing slash, dot segments both plain and percent-encoded, a doubled leading slash and a
  // line break. None may be normalised into an allowed route.
  const std::pair<const char*, const char*> refused[] = {
      {"DELETE", "/api/delete"}, {"POST", "/api/pull"},           {"GET", "/v1/models/"},
      {"GET", "/v1/../api/tags"}, {"GET", "/v1/models/%2e%2e"},  {"GET", "//evil/v1/models"},
      {"GET", "/api/tags\nX: y"}, {"GET", "/v1beta/models/x:generateContent"},
  };
  for (const auto& [method, path] : refused) {
    // The fixture's sink is shared by all passes, so calls from the previous route must go first.
    sink.calls.clear();
    Outcome out = run(server.base_url(), method, path);
    EXPECT_EQ(out.Status, 403) << method << " " << path;
    EXPECT_EQ(out.Err.message(), "path not allowed") << path;
    EXPECT_EQ(sink.calls, std::vector<std::string>{"Fail path_not_allowed: path not allowed for local providers"})
        << path;
  }
  // Counts connections, not requests: the refusal has to come before the proxy even connects.
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(ProxyTest, BadBaseURLIsABadRequest) {
  Outcome out = run("::not a url", "GET", "/api/tags");
  EXPECT_EQ(out.Status, 400);
  ASSERT_FALSE(out.Err.ok());
  ASSERT_EQ(sink.calls.size(), 1u);
  // The sink gets the same code as for a refused route, though the status is 400 instead of 403,
  // and the message is the outcome's own error text.
  EXPECT_EQ(sink.calls[0], "Fail path_not_allowed: " + out.Err.message());
}

TEST_F(ProxyTest, HeadTimeoutIsUpstreamTimeout) {
  net::HttpOptions options = ClientOptions();
  options.headTimeout = std::chrono::milliseconds(50);
  // The limit is part of the client options, so the proxy is rebuilt with them before the request
  // starts.
  proxy = New(io.get_executor(), options);
  FakeHttpServer server([](const RecordedRequest&) {
    FakeReply r;
    r.noAnswer = true;
    return r;
  });
  Outcome out = run(server.base_url(), "POST", "/api/generate", {},
                    std::make_shared<PiecesBody>(std::vector<std::string>{"{}"}));
  EXPECT_EQ(out.Status, 502);
  EXPECT_TRUE(is_timeout(out.Err)) << out.Err.message();
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0], "Fail upstream_timeout: local model server timed out: timeout awaiting response headers");
}

TEST_F(ProxyTest, ClosedPortIsUpstreamUnreachable) {
  std::string base = "http://127.0.0.1:" + std::to_string(harlune::test::refused_port());
  // A refused connection shares status 502 with the head timeout. The sink's code and is_timeout
  // tell the two apart.
  Outcome out = run(base, "GET", "/api/tags");
  EXPECT_EQ(out.Status, 502);
  EXPECT_FALSE(is_timeout(out.Err));
  ASSERT_EQ(sink.calls.size(), 1u);
  // The short error: the failure without the client's "GET <url>" wrapper.
  const std::string prefix = "Fail upstream_unreachable: cannot reach local model server: ";
  EXPECT_TRUE(sink.calls[0].starts_with(prefix)) << sink.calls[0];
  EXPECT_EQ(sink.calls[0].find(base), std::string::npos) << sink.calls[0];
  // The outcome keeps the full error with method and URL, while the text given to the sink leaves
  // the local address out.
  EXPECT_NE(out.Err.message().find("GET " + base + "/api/tags: "), std::string::npos) << out.Err.message();
}

TEST_F(ProxyTest, InvalidHeaderValueFailsTheSend) {
  FakeHttpServer server;
  // Sent as it stands, the line break would end this header and begin another one. The value is
  // refused before a request goes out, yet it is reported under the same code as a failed
  // connection.
  Outcome out = run(server.base_url(), "GET", "/api/tags", {{"X-Evil", {"a\r\nX-Injected: 1"}}});
  EXPECT_EQ(out.Status, 502);
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_TRUE(sink.calls[0].starts_with("Fail upstream_unreachable: cannot reach local model server: invalid header"))
      << sink.calls[0];
  EXPECT_EQ(server.requests(), 0u);
}

TEST_F(ProxyTest, BodyOverTheLimitFailsTheSend) {
  FakeHttpServer server;
  // One byte more than the limit of 64 MiB (64 * 1048576 = 67108864). The extra byte has to be
  // read, as nothing else tells a body of exactly the limit from a longer one.
  auto body = PiecesBody::generated(kMaxRequestBody + 1);
  Outcome out = run(server.base_url(), "POST", "/v1/embeddings", {}, body);
  EXPECT_EQ(out.Status, 502);
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0],
            "Fail upstream_unreachable: cannot reach local model server: request body exceeds 67108864 bytes");
  EXPECT_EQ(body->bytesRead, kMaxRequestBody + 1);
}

TEST_F(ProxyTest, CancelWhileSendingTellsTheSinkNothing) {
  FakeHttpServer server;
  auto body = std::make_shared<PiecesBody>(std::vector<std::string>{R"({"model":)"});
  body->stallAtEnd = true;  // the rest of the body never comes
  // The sink receives no calls in this test, so the body's reads have to wake the waiter below.
  // Without this the wait for the first bytes could miss them.
  body->onRead = [&] { sink.notify(); };
  drive([&]() -> asio::awaitable<void> {
    Context ctx = root.child();
    auto running = start_do(proxy, ctx, server.base_url(), "POST", "/api/chat", {}, body, sink);
    // Cancelling once bytes have been read makes sure the request is in the middle of its upload,
    // not still waiting to begin.
    EXPECT_TRUE(co_await sink.wait_until([&] { return body->bytesRead > 0; }));
    ctx.cancel();
    EXPECT_TRUE(co_await sink.wait_until([&] { return running->done(); }));
    // No response head has arrived, so the outcome carries the client-closed status and the sink
    // hears nothing, not even a Fail.
    EXPECT_EQ(running->outcome->Status, kStatusClientClosed);
    EXPECT_TRUE(running->outcome->Err.is(context_canceled())) << running->outcome->Err.message();
  }());
  EXPECT_TRUE(sink.calls.empty()) << sink.calls.front();
  // A connection with a half-sent request cannot carry another one, so it must be closed.
  EXPECT_TRUE(server.wait_open_connections(0));
}

// The caller goes away in the middle of a streamed answer: nothing reaches
// the sink afterwards, and the half-read connection is closed, not pooled.
TEST_F(ProxyTest, CancelMidStreamStopsTheSinkAndDropsTheConnection) {
  StreamGate gate;  // never released: the server sends event 0 and waits
  FakeHttpServer server([&](const RecordedRequest& req) {
    if (req.target == "/api/tags") return FakeReply::json(200, "{}");
    return harlune::test::ndjson_reply({R"({"eval_count":1})", R"({"eval_count":2})"}, &gate);
  });
  drive([&]() -> asio::awaitable<void> {
    Context ctx = root.child();
    auto running = start_do(proxy, ctx, server.base_url(), "POST", "/api/generate", {}, nullptr, sink);
    // Waiting for the first write places the cancel after the head and one event, with the server
    // held at the gate.
    EXPECT_TRUE(co_await sink.wait_until([&] { return sink.writes() == 1; }));
    ctx.cancel();
    EXPECT_TRUE(co_await sink.wait_until([&] { return running->done(); }));
    // The server's status stands because the head had already been passed on. The token count
    // likewise keeps what the delivered event reported.
    EXPECT_EQ(running->outcome->Status, 200);
    EXPECT_TRUE(running->outcome->Err.is(context_canceled())) << running->outcome->Err.message();
    EXPECT_EQ(running->outcome->Tokens, 1);
  }());
  // Lets the server go on after the request is over. Event 1 must not show up in the sink's calls.
  gate.open();
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"Start 200", "Write {\"eval_count\":1}\n"}));
  EXPECT_TRUE(server.wait_open_connections(0));
  // The next request needs a new connection.
  sink.calls.clear();
  ASSERT_TRUE(run(server.base_url(), "GET", "/api/tags").Err.ok());
  // One connection for the cancelled stream and one for this request; a count of 1 would mean the
  // half-read one was used again.
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(ProxyTest, CancelDuringAWriteEndsAfterIt) {
  StreamGate gate;  // only event 0 goes out
  FakeHttpServer server([&](const RecordedRequest&) { return harlune::test::sse_reply({"a", "b", "c"}, &gate); });
  // Keeps the sink inside its first write, so that the cancel arrives while that write is still
  // pending.
  sink.holdWrites = true;
  drive([&]() -> asio::awaitable<void> {
    Context ctx = root.child();
    auto running = start_do(proxy, ctx, server.base_url(), "GET", "/v1/models", {}, nullptr, sink);
    EXPECT_TRUE(co_await sink.wait_until([&] { return sink.in_write(); }));
    // The order matters. The cancel comes first, then the gate makes "b" and "c" available, and
    // only then does the held write finish. The request must therefore notice the cancel after the
    // write, before it passes on more data. Clearing holdWrites ahead of the release keeps a later
    // write from blocking the test.
    ctx.cancel();
    gate.open();
    sink.holdWrites = false;
    sink.release_write();
    EXPECT_TRUE(co_await sink.wait_until([&] { return running->done(); }));
    EXPECT_TRUE(running->outcome->Err.is(context_canceled())) << running->outcome->Err.message();
  }());
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"Start 200", "Write data: a\n\n"}));
}

TEST_F(ProxyTest, SinkFailuresEndTheRequest) {
  StreamGate gate;
  // Opened at once so that all three events can flow, which leaves the sink's error as the one
  // thing that ends a request early.
  gate.open();
  FakeHttpServer server([&](const RecordedRequest&) {
    return harlune::test::ndjson_reply({R"({"eval_count":1})", R"({"eval_count":2})", R"({"eval_count":3})"}, &gate);
  });
  Error broken = Error::make("websocket: broken pipe");

  sink.startError = broken;
  Outcome start = run(server.base_url(), "POST", "/api/chat");
  EXPECT_TRUE(start.Err.is(broken));
  EXPECT_EQ(start.Status, 200);
  EXPECT_EQ(start.Tokens, 0);
  // After a failed Start the sink gets no Write, End or Fail.
  EXPECT_EQ(sink.calls, std::vector<std::string>{"Start 200"});

  // A fresh sink drops both the recorded calls and the error set for the previous part.
  sink = RecordingSink(io.get_executor());
  sink.writeError = broken;
  sink.failWriteAt = 1;
  Outcome write = run(server.base_url(), "POST", "/api/chat");
  EXPECT_TRUE(write.Err.is(broken));
  // The event whose write failed carried a count of 1, but it is not counted because it was never
  // delivered.
  EXPECT_EQ(write.Tokens, 0);
  EXPECT_EQ(sink.writes(), 1u);
  EXPECT_TRUE(sink.calls.back().starts_with("Write ")) << sink.calls.back();

  sink = RecordingSink(io.get_executor());
  sink.endError = broken;
  Outcome end = run(server.base_url(), "POST", "/api/chat");
  EXPECT_TRUE(end.Err.is(broken));
  // Every event went out before End failed, so the tokens are kept. The result is the last
  // eval_count, 3, and not the sum of 6.
  EXPECT_EQ(end.Tokens, 3);
  EXPECT_EQ(sink.calls.back(), "End");
}

TEST_F(ProxyTest, BodyCutShortSkipsEndAndKeepsTokens) {
  FakeHttpServer server([](const RecordedRequest&) {
    FakeReply r = FakeReply::json(200, R"({"completion_tokens":11})");
    // The JSON is 24 bytes long, so the proxy is still owed 976 when the connection closes.
    r.contentLength = 1000;  // promises more than it sends, then closes
    r.ending = FakeReply::Ending::Close;
    return r;
  });
  Outcome out = run(server.base_url(), "POST", "/v1/completions");
  EXPECT_EQ(out.Status, 200);
  EXPECT_FALSE(out.Err.ok());
  EXPECT_EQ(out.Tokens, 11);
  // The bytes that did arrive are passed on and searched for tokens. Start has already been sent,
  // so no Fail follows; the sink simply never gets End, and the error is found in the outcome.
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"Start 200", R"(Write {"completion_tokens":11})"}));
}

}  // namespace
}  // namespace harlune::proxy::test
