// What reaches the sink: the head, the body as it streams, and the tokens.
#include <gtest/gtest.h>

#include "proxy_fixture.hpp"

namespace harlune::proxy::test {
namespace {

TEST_F(ProxyTest, PassesStatusHeadersAndBodyThenEnds) {
  // The reply mixes spellings on purpose: "X-Multi" and "x-multi" come as two fields and must end
  // up under one canonical key, in the order they arrived.
  FakeHttpServer server([](const RecordedRequest&) {
    FakeReply r = FakeReply::json(201, R"({"ok":true})");
    r.headers.emplace_back("set-cookie", "a=1");
    r.headers.emplace_back("X-Multi", "a");
    r.headers.emplace_back("x-multi", "b");
    r.headers.emplace_back("Keep-Alive", "timeout=5");
    r.headers.emplace_back("Connection", "keep-alive");
    // Encoded bodies pass through untouched: the proxy neither asks for
    // compression nor undoes it.
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  Outcome out = run(server.base_url(), "GET", "/api/version");
  ASSERT_TRUE(out.Err.ok()) << out.Err.message();
  EXPECT_EQ(out.Status, 201);
  // The whole call list is compared, so a second Start, a Fail or anything after End would also
  // break the test.
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"Start 201", R"(Write {"ok":true})", "End"}));
  EXPECT_EQ(sink.headers.at("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(sink.headers.at("Set-Cookie"), std::vector<std::string>{"a=1"});
  EXPECT_EQ(sink.headers.at("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sink.headers.at("Content-Encoding"), std::vector<std::string>{"gzip"});
  // Connection-level fields describe the link between proxy and server, so they stop here.
  EXPECT_EQ(sink.headers.count("Keep-Alive"), 0u);
  EXPECT_EQ(sink.headers.count("Connection"), 0u);
  EXPECT_EQ(sink.headers.count("Transfer-Encoding"), 0u);
}

TEST_F(ProxyTest, RedirectIsPassedOnNotFollowed) {
  FakeHttpServer server([](const RecordedRequest& req) {
    // Any other target answers 200 "followed", so a client that went after the Location would show
    // up in the status, the recorded calls and the request count.
    if (req.target != "/v1/models") return FakeReply::text(200, "followed");
    FakeReply r = FakeReply::text(302, "");
    r.headers.emplace_back("Location", "/elsewhere");
    return r;
  });
  Outcome out = run(server.base_url(), "GET", "/v1/models");
  ASSERT_TRUE(out.Err.ok()) << out.Err.message();
  EXPECT_EQ(out.Status, 302);
  // An empty body produces no Write at all, not a Write with no bytes.
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"Start 302", "End"}));
  EXPECT_EQ(sink.headers.at("Location"), std::vector<std::string>{"/elsewhere"});
  EXPECT_EQ(server.requests(), 1u);
}

TEST_F(ProxyTest, ZeroLengthResponseStillEnds) {
  FakeHttpServer server([](const RecordedRequest&) { return FakeReply::text(204, ""); });
  // The request has a declared length of 0 and no body source, so neither direction carries any
  // bytes, yet the sink must still get its End.
  Outcome out = run(server.base_url(), "POST", "/api/show", {{"Content-Length", {"0"}}});
  ASSERT_TRUE(out.Err.ok()) << out.Err.message();
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"Start 204", "End"}));
}

// Each event reaches the sink while the server still holds the next one
// back: the proxy forwards every piece as it comes, never batched.
TEST_F(ProxyTest, StreamsEachEventBeforeTheNextIsSent) {
  const std::vector<std::string> events = {R"({"n":0})", R"({"n":1})", R"({"n":2})", "[DONE]"};
  StreamGate gate;
  FakeHttpServer server([&](const RecordedRequest&) { return harlune::test::sse_reply(events, &gate); });
  // The lambda's captures live in a temporary closure that lasts until the end of this full
  // expression. drive() runs the coroutine within it, so the references stay valid; a coroutine
  // stored and run later would lose them.
  drive([&]() -> asio::awaitable<void> {
    // Do is started beside this coroutine, because run() would return only after the whole stream
    // had ended and the steps between events could not be seen.
    auto running = start_do(proxy, root, server.base_url(), "POST", "/v1/chat/completions", {},
                            std::make_shared<PiecesBody>(std::vector<std::string>{R"({"stream":true})"}), sink);
    std::string sent;
    for (std::size_t i = 0; i < events.size(); ++i) {
      // The gate lets the server send events 0..i and no more.
      sent += harlune::test::sse_event(events[i]);
      // The collected body is compared rather than single Write calls, so an event may arrive
      // split into several pieces.
      bool got = co_await sink.wait_until([&] { return sink.body == sent; });
      EXPECT_TRUE(got) << "event " << i << " did not reach the sink; body so far: " << sink.body;
      if (!got) co_return;
      // While events remain, Do must still be running. Nothing is asserted about it after the last
      // one.
      if (i + 1 < events.size()) {
        EXPECT_FALSE(running->done());
      }
      gate.release();
    }
    // start_do notifies the sink when Do returns, which wakes this wait even though no further
    // sink call follows.
    EXPECT_TRUE(co_await sink.wait_until([&] { return running->done(); }));
    EXPECT_TRUE(running->outcome->Err.ok()) << running->outcome->Err.message();
    EXPECT_EQ(sink.calls.back(), "End");
  }());
}

TEST_F(ProxyTest, NdjsonStreamCountsTheLastEvalCount) {
  StreamGate gate;
  // Opened before the request, so the lines are sent without the test having to release them one
  // by one.
  gate.open();
  FakeHttpServer server([&](const RecordedRequest&) {
    return harlune::test::ndjson_reply({R"({"message":{"content":"a"},"eval_count":3,"done":false})",
                                        R"({"message":{"content":"b"},"eval_count":10,"done":false})",
                                        R"({"done":true,"eval_count":42,"eval_duration":1})"},
                                       &gate);
  });
  Outcome out = run(server.base_url(), "POST", "/api/chat", {},
                    std::make_shared<PiecesBody>(std::vector<std::string>{R"({"model":"llama3"})"}));
  ASSERT_TRUE(out.Err.ok()) << out.Err.message();
  // The counts 3, 10 and 42 are running totals: the last one stands, and they are not added up to
  // 55.
  EXPECT_EQ(out.Tokens, 42);
  EXPECT_EQ(out.Model, "llama3");
  EXPECT_EQ(sink.calls.back(), "End");
}

TEST_F(ProxyTest, TokensComeFromTheLastUsageFieldOfAnyDialect) {
  std::string body;
  // The handler reads body by reference at request time, so each pass sets its reply before
  // calling run() and one server serves every case.
  FakeHttpServer server([&](const RecordedRequest&) { return FakeReply::json(200, body); });
  // In the last case the 23-byte object is followed by 4096 spaces, which fill the 4 KiB tail
  // completely and push the field out of it. The first case holds two dialects, and the later 9
  // beats the earlier 7.
  struct Case {
    std::string body;
    std::int64_t want;
  } cases[] = {
      {R"({"usage":{"completion_tokens":7}} {"usage":{"output_tokens":9}})", 9},
      {R"({"usageMetadata":{"candidatesTokenCount":12}})", 12},
      {R"({"choices":[]})", 0},
      // Only the last 4 KiB count: a field further back is not seen.
      {R"({"completion_tokens":5})" + std::string(4096, ' '), 0},
  };
  for (const auto& c : cases) {
    body = c.body;
    Outcome out = run(server.base_url(), "GET", "/v1/models");
    ASSERT_TRUE(out.Err.ok()) << out.Err.message();
    EXPECT_EQ(out.Tokens, c.want) << c.body.substr(0, 80);
  }
}

TEST_F(ProxyTest, DurationComesFromTheClock) {
  FakeHttpServer server;
  Proxy::Clock::time_point t{};
  // Each reading moves the clock on by 1.5 s, so the expected 1500 ms holds only if Do reads it
  // once at the start and once at the end. One more reading in between would give 3000 ms.
  proxy.Now = [&] {
    t += std::chrono::milliseconds(1500);
    return t;
  };
  Outcome out = run(server.base_url(), "GET", "/api/tags");
  EXPECT_EQ(out.Duration, std::chrono::milliseconds(1500));
  // The clock is not reset, so this run goes from 4500 to 6000 ms, which shows that Duration is a
  // difference and not an absolute reading.
  Outcome refused = run(server.base_url(), "GET", "/api/ps");
  EXPECT_EQ(refused.Duration, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace harlune::proxy::test
