// The echo model server: what it repeats, how it streams in the OpenAI and
// Ollama forms, and that the agent's dialect detection finds it.
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "dialect/detect.hpp"
#include "echo/echo_server.hpp"
#include "net/http_client.hpp"
#include "net/listener.hpp"
#include "support/async_test.hpp"
#include "support/http_fetch.hpp"

namespace harlune::echo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each word but the last carries one trailing space, so joining the pieces gives the text back
// with its spacing normalised. Only the last message counts: "first" does not appear in the
// result.
TEST(EchoWords, RepeatsTheLastMessageWordByWord) {
  EXPECT_THAT(EchoWords(R"({"messages":[{"role":"user","content":"first"},{"role":"user","content":" hello  big world "}]})"),
              ElementsAre("hello ", "big ", "world"));
  // Content may also be a list of parts; the text is taken and the image part adds no word.
  EXPECT_THAT(EchoWords(R"({"messages":[{"role":"user","content":[{"type":"text","text":"a b"},{"type":"image"}]}]})"),
              ElementsAre("a ", "b"));
  EXPECT_THAT(EchoWords(R"({"prompt":"one"})"), ElementsAre("one"));
  // Input that cannot be parsed still yields one piece, not an empty list.
  EXPECT_THAT(EchoWords("not json"), ElementsAre("(nothing to echo)"));
}

// Server and client share one io_context. The accept loop is spawned in the constructor but
// advances only while run_async drives io, so a report can reach ends only during such a run.
class EchoServerTest : public ::testing::Test {
 protected:
  EchoServerTest() {
    // No pause between words keeps the tests quick; the test of a leaving caller raises it.
    options.WordDelay = std::chrono::milliseconds(0);
    options.Ended = [this](const StreamEnd& end) { ends.push_back(end); };
    auto opened = net::Listener::open(io.get_executor(), net::ListenOptions{});
    EXPECT_TRUE(opened);
    listener = std::move(*opened);
    // The lambda itself is passed, not the coroutine it returns: co_spawn keeps the function
    // object, and with it the captured this, for as long as the coroutine runs.
    asio::co_spawn(io, [this]() -> asio::awaitable<void> {
      co_await listener->run(serving, [this](Context ctx, net::Stream stream, net::PeerAddress peer) {
        // options is read from the fixture for each exchange, so a test can change WordDelay
        // between requests without a new listener.
        return net::serve_http(std::move(ctx), std::move(stream), std::move(peer), net::HttpServerOptions{},
                               [this](net::HttpExchange& ex) { return Serve(ex, options); });
      });
      // Reached once run has returned; the destructor waits for it.
      stopped = true;
    }, asio::detached);
  }
  ~EchoServerTest() override {
    // Cancelling only asks the accept loop to end. io must be driven until stopped is set, because
    // the loop still uses members that are destroyed after this body. The wait sleeps on root,
    // since serving is the context just cancelled.
    serving.cancel();
    test::run_async(io, [this]() -> asio::awaitable<void> {
      while (!stopped) co_await root.sleep(std::chrono::milliseconds(1));
    }());
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(listener->port()); }

  test::Fetched post(std::string path, std::string body) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = base() + path;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = net::body_from_string(std::move(body));
    // A request that does not finish gives a default Fetched, so the test fails on its own
    // expectations instead of on an exception.
    return test::run_async(io, test::fetch_all(client, root, std::move(request))).value_or(test::Fetched{});
  }

  // Declared first, so it exists before the members that take its executor and is destroyed after
  // them.
  asio::io_context io;
  Context root = Context::root(io.get_executor());
  // A child of root, so the server can be cancelled while root still serves the client and the
  // sleeps.
  Context serving = root.child();
  Options options;
  std::unique_ptr<net::Listener> listener;
  bool stopped = false;
  net::HttpClient client{io.get_executor()};
  std::vector<StreamEnd> ends;
};

TEST_F(EchoServerTest, StreamsInTheFormTheCallerUses) {
  auto sse = post("/v1/chat/completions", R"({"model":"echo","stream":true,"messages":[{"role":"user","content":"hi there"}]})");
  EXPECT_EQ(sse.status, 200);
  EXPECT_EQ(sse.header("Content-Type"), "text/event-stream");
  EXPECT_THAT(sse.body, HasSubstr(R"("delta":{"content":"hi "})"));
  EXPECT_THAT(sse.body, HasSubstr(R"("delta":{"content":"there"})"));
  // The count is of echoed pieces: "hi " and "there" make 2.
  EXPECT_THAT(sse.body, HasSubstr(R"("completion_tokens":2)"));
  EXPECT_TRUE(sse.body.ends_with("data: [DONE]\n\n"));

  // No "stream" member here, yet the answer is streamed: the Ollama form streams unless told not
  // to, while the OpenAI form below needs "stream":true. That is why the generate request says
  // false.
  auto ndjson = post("/api/chat", R"({"model":"echo","messages":[{"role":"user","content":"hi there"}]})");
  EXPECT_EQ(ndjson.header("Content-Type"), "application/x-ndjson");
  EXPECT_THAT(ndjson.body, HasSubstr(R"("content":"hi ")"));
  EXPECT_THAT(ndjson.body, HasSubstr(R"("done":true)"));
  EXPECT_THAT(ndjson.body, HasSubstr(R"("eval_count":2)"));

  auto whole = post("/v1/chat/completions", R"({"model":"echo","messages":[{"role":"user","content":"hi there"}]})");
  EXPECT_THAT(whole.body, HasSubstr(R"("content":"hi there")"));
  auto generate = post("/api/generate", R"({"model":"echo","prompt":"once","stream":false})");
  EXPECT_THAT(generate.body, HasSubstr(R"("response":"once")"));
  EXPECT_EQ(post("/api/pull", "{}").status, 404);
  // EchoWords tolerates text that is not JSON, but the endpoint refuses it with 400.
  EXPECT_EQ(post("/v1/chat/completions", "[").status, 400);
}

TEST_F(EchoServerTest, ReportsHowEachStreamedAnswerEnded) {
  post("/v1/chat/completions", R"({"model":"echo","stream":true,"messages":[{"role":"user","content":"one two three"}]})");
  post("/v1/chat/completions", R"({"model":"echo","messages":[{"role":"user","content":"not streamed"}]})");
  ASSERT_EQ(ends.size(), 1u);  // only streamed answers are reported
  EXPECT_TRUE(ends[0].Complete);
  EXPECT_EQ(ends[0].Sent, 3u);
  EXPECT_EQ(ends[0].Words, 3u);

  // A caller that closes its connection after the first word: the server
  // stops during its wait before the second.
  ends.clear();
  // Six words at this delay take about a second, which leaves time to close the connection
  // mid-answer. ends was emptied first because the coroutine below waits for a new report, and the
  // old one would end that wait at once.
  options.WordDelay = std::chrono::milliseconds(200);
  // A raw socket gives exact control over when the connection closes. The temporary lambda
  // outlives the coroutine's run, as run_async finishes within the same full expression.
  bool left = test::run_async(io, [this]() -> asio::awaitable<void> {
    namespace ip = asio::ip;
    auto ex = co_await asio::this_coro::executor;
    ip::tcp::socket socket(ex);
    // as_tuple returns the error as a value instead of throwing, so each step can report its own
    // failure.
    auto [connectErr] = co_await socket.async_connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), listener->port()),
                                                        asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(connectErr) << connectErr.message();
    const std::string body = R"({"model":"echo","stream":true,"messages":[{"role":"user","content":"a b c d e f"}]})";
    const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto [writeErr, written] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(writeErr) << writeErr.message();
    asio::streambuf received;
    // Stops at the start of the first event, which shows that the answer is under way before the
    // socket closes.
    auto [readErr, read] = co_await asio::async_read_until(socket, received, "data: ", asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(readErr) << readErr.message();
    socket.close();
    while (ends.empty()) co_await root.sleep(std::chrono::milliseconds(1));
  }());
  ASSERT_TRUE(left) << "the server never noticed that the caller left";
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_FALSE(ends[0].Complete);
  // A range, because the moment the server notices the close varies: at least the word that was
  // read, but not all six. Words still holds the full length of the planned answer.
  EXPECT_GE(ends[0].Sent, 1u);
  EXPECT_LT(ends[0].Sent, 6u);
  EXPECT_EQ(ends[0].Words, 6u);
}

TEST_F(EchoServerTest, TheAgentsDetectionFindsIt) {
  auto found = test::run_async(io, dialect::Detect(root, client, base()));
  // Two separate checks: found is empty if the run did not finish, and *found is false if
  // detection gave no result. Both must hold before the result is read.
  ASSERT_TRUE(found && *found);
  // ElementsAre also fixes the order, so "ollama-native" has to come first.
  EXPECT_THAT((*found)->Dialects, ElementsAre("ollama-native", "openai"));
  EXPECT_THAT((*found)->Models, ElementsAre("echo"));
}

}  // namespace
}  // namespace harlune::echo
