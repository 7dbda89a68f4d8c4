// The HTTP client against an in-process server: what crosses the wire,
// connection reuse, uploads and redirects.
#include <gmock/gmock.h>

#include "base/text.hpp"
#include "http_test_support.hpp"
#include "support/emulation.hpp"

namespace harlune::net {
namespace {

using test::FakeHttpServer;
using test::FakeReply;
using test::RecordedRequest;
using ::testing::HasSubstr;

TEST_F(HttpTest, SendsHeadersAsGivenAndTheTargetsOwnHost) {
  FakeHttpServer server;
  HttpClient client(io.get_executor());
  auto got = fetch(client, HttpRequest{
                               .url = server.url("/v1/models?x=1"),
                               .headers = {{"X-Custom-Name", "a"}, {"host", "evil.example"}, {"x-lower", "b"}},
                           });
  ASSERT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "ok");
  auto seen = server.last_request();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->target, "/v1/models?x=1");
  EXPECT_EQ(seen->header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // Header names keep the caller's spelling; no compression is asked for.
  std::vector<std::string> names;
  for (const auto& h : seen->headers) names.push_back(h.first);
  EXPECT_THAT(names, ::testing::Contains("X-Custom-Name"));
  EXPECT_THAT(names, ::testing::Contains("x-lower"));
  EXPECT_FALSE(seen->has_header("Accept-Encoding"));
  EXPECT_EQ(std::count_if(seen->headers.begin(), seen->headers.end(),
                          [](const auto& h) { return text::equal_fold(h.first, "host"); }),
            1);
}

TEST_F(HttpTest, RefusesHeaderValuesThatWouldSplitTheRequest) {
  FakeHttpServer server;
  HttpClient client(io.get_executor());
  struct Case {
    HeaderList headers;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{{"X-A", "1\r\nX-Injected: yes"}}, "invalid header field value for \"X-A\""},
           {{{"X-A", std::string("nul\0byte", 8)}}, "invalid header field value"},
           {{{"Bad Name", "v"}}, "invalid header field name \"Bad Name\""},
           {{{"X-A\r\nX-B", "v"}}, "invalid header field name"},
       }) {
    auto got = fetch(client, HttpRequest{.url = server.url("/"), .headers = c.headers});
    ASSERT_TRUE(got.error);
    EXPECT_THAT(got.error.message(), HasSubstr(c.want));
  }
  EXPECT_EQ(server.requests(), 0u);
}

TEST_F(HttpTest, ReusesAKeptAliveConnection) {
  FakeHttpServer server;
  HttpClient client(io.get_executor());
  for (int i = 0; i < 3; ++i) {
    auto got = get(client, server.url("/"));
    ASSERT_FALSE(got.error) << got.error.message();
  }
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(client.connections_opened(), 1u);
  EXPECT_EQ(server.requests(), 3u);
}

TEST_F(HttpTest, DoesNotReuseConnectionsTheServerOrRequestClosesOrThatWereLeftHalfRead) {
  struct Case {
    const char* name;
    FakeReply reply;
    HeaderList requestHeaders;
    std::size_t readLimit;  // bytes of the body read before the response is dropped
  };
  FakeReply closing = FakeReply::text(200, "bye");
  closing.connectionClose = true;
  FakeReply big = FakeReply::text(200, std::string(100'000, 'x'));
  for (const Case& c : std::vector<Case>{
           {"server says Connection: close", closing, {}, SIZE_MAX},
           {"request says Connection: close", FakeReply::text(200, "ok"), {{"Connection", "close"}}, SIZE_MAX},
           {"body left unread", big, {}, 10},
       }) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const RecordedRequest&) { return c.reply; });
    HttpClient client(io.get_executor());
    for (int i = 0; i < 2; ++i) {
      auto done = test::run_async(io, [&]() -> asio::awaitable<bool> {
        HttpRequest request{.url = server.url("/"), .headers = c.requestHeaders};
        auto response = co_await client.send(root, std::move(request));
        if (!response) co_return false;
        auto body = co_await response->read_all(root, c.readLimit);
        co_return body.has_value();
      }());
      ASSERT_TRUE(done && *done);
    }
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_TRUE(server.wait_open_connections(0));
  }
}

TEST_F(HttpTest, ReadAllUpToTheLimitKeepsTheConnectionWhenTheBodyEndedThere) {
  FakeHttpServer server([](const RecordedRequest&) { return FakeReply::text(200, "0123456789"); });
  HttpClient client(io.get_executor());
  for (int i = 0; i < 2; ++i) {
    auto body = test::run_async(io, [&]() -> asio::awaitable<Result<std::string>> {
      auto response = co_await client.send(root, plain_get(server.url("/")));
      if (!response) co_return fail(response.error());
      co_return co_await response->read_all(root, 10);
    }());
    ASSERT_TRUE(body && *body);
    EXPECT_EQ(**body, "0123456789");
  }
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HttpTest, AStaleKeptAliveConnectionIsReplacedWithoutAnError) {
  FakeHttpServer server;
  HttpClient client(io.get_executor());
  ASSERT_FALSE(get(client, server.url("/")).error);
  ASSERT_TRUE(server.close_connections());
  auto got = get(client, server.url("/"));
  ASSERT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(HttpTest, IdleLimitsAndTimeOutCloseConnections) {
  struct Case {
    const char* name;
    Millis idleTimeout;
    std::uint64_t stayOpen;
  };
  // Three requests at once need three connections; two may stay idle, and
  // then only until the idle time-out.
  for (const Case& c : std::vector<Case>{{"limit", Millis(60'000), 2}, {"time-out", Millis(20), 0}}) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    HttpClient client(io.get_executor(), HttpOptions{.maxIdlePerHost = 2, .idleTimeout = c.idleTimeout});
    auto ok = test::run_async(io, [&]() -> asio::awaitable<void> {
      std::vector<HttpResponse> open;
      for (int i = 0; i < 3; ++i) {
        auto r = co_await client.send(root, plain_get(server.url("/")));
        EXPECT_TRUE(r);
        if (r) open.push_back(std::move(*r));
      }
      for (auto& r : open) (void)co_await r.read_all(root, 100);
      // Let the loop run the idle timers while the server's count settles.
      while (server.open_connections() != c.stayOpen) co_await root.sleep(Millis(2));
    }());
    EXPECT_TRUE(ok);
    EXPECT_EQ(server.connections(), 3u);
    EXPECT_EQ(server.open_connections(), c.stayOpen);
  }
}

TEST_F(HttpTest, UploadsWithContentLengthOrChunked) {
  struct Case {
    const char* name;
    std::shared_ptr<BodySource> body;
    bool chunked;
    std::string contentLength;
  };
  FakeHttpServer server;
  HttpClient client(io.get_executor());
  for (const Case& c : std::vector<Case>{
           {"string body", body_from_string("hello world"), false, "11"},
           {"known length in pieces", body_in_pieces({"hello", " ", "world"}, true), false, "11"},
           {"unknown length", body_in_pieces({"hello", " ", "world"}), true, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto got = fetch(client, HttpRequest{.method = "POST",
                                         .url = server.url("/upload"),
                                         .headers = {{"Content-Length", "999"}, {"Transfer-Encoding", "gzip"}},
                                         .body = c.body});
    ASSERT_FALSE(got.error) << got.error.message();
    auto seen = server.last_request();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->body, "hello world");
    EXPECT_EQ(seen->chunked, c.chunked);
    EXPECT_EQ(seen->header("Content-Length"), c.contentLength);
  }
}

TEST_F(HttpTest, PostWithoutBodySaysContentLengthZero) {
  FakeHttpServer server;
  HttpClient client(io.get_executor());
  ASSERT_FALSE(fetch(client, HttpRequest{.method = "POST", .url = server.url("/")}).error);
  auto seen = server.last_request();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->header("Content-Length"), "0");
  EXPECT_FALSE(seen->chunked);
}

TEST_F(HttpTest, ABodyShorterOrLongerThanItsDeclaredLengthFailsTheRequest) {
  class LyingBody final : public BodySource {
   public:
    LyingBody(std::uint64_t claimed, std::string real) : claimed_(claimed), real_(std::move(real)) {}
    std::optional<std::uint64_t> size() const override { return claimed_; }
    asio::awaitable<Result<std::string_view>> read(Context) override {
      std::string_view out = done_ ? std::string_view{} : std::string_view(real_);
      done_ = true;
      co_return out;
    }

   private:
    std::uint64_t claimed_;
    std::string real_;
    bool done_ = false;
  };
  FakeHttpServer server;
  HttpClient client(io.get_executor());
  for (auto [claimed, real] : std::vector<std::pair<std::uint64_t, std::string>>{{5, "too long"}, {50, "short"}}) {
    auto got = fetch(client, HttpRequest{.method = "POST", .url = server.url("/"),
                                         .body = std::make_shared<LyingBody>(claimed, real)});
    ASSERT_TRUE(got.error);
    EXPECT_THAT(got.error.message(), HasSubstr("ContentLength=" + std::to_string(claimed)));
  }
}

TEST_F(HttpTest, ABodySourceErrorAbortsTheSendAndIsTheCause) {
  class FailingBody final : public BodySource {
   public:
    std::optional<std::uint64_t> size() const override { return std::nullopt; }
    asio::awaitable<Result<std::string_view>> read(Context) override {
      if (calls_++ == 0) co_return std::string_view("first piece");
      co_return fail(Error::make("request body exceeds 67108864 bytes"));
    }

   private:
    int calls_ = 0;
  };
  FakeHttpServer server;
  HttpClient client(io.get_executor());
  std::string url = server.url("/api/chat");
  auto got = fetch(client, HttpRequest{.method = "POST", .url = url, .body = std::make_shared<FailingBody>()});
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error.message(), "POST " + url + ": request body exceeds 67108864 bytes");
  EXPECT_TRUE(got.error.as<RequestErrorKind>());
  EXPECT_EQ(got.error.cause().message(), "request body exceeds 67108864 bytes");
  EXPECT_TRUE(server.wait_open_connections(0));
  EXPECT_EQ(server.requests(), 0u);
}

TEST_F(HttpTest, StreamsResponsesPieceByPiece) {
  FakeReply chunked;
  chunked.chunks = {"data: 1\n\n", "data: 2\n\n", "data: [DONE]\n\n"};
  FakeReply untilClose = FakeReply::text(200, "no length, ends with the connection");
  untilClose.untilClose = true;
  FakeReply large;
  large.generatedBytes = 1'000'000;
  struct Case {
    const char* name;
    FakeReply reply;
    std::size_t size;
  };
  for (const Case& c : std::vector<Case>{{"chunked", chunked, 9 + 9 + 14},
                                         {"until close", untilClose, untilClose.body.size()},
                                         {"large with length", large, 1'000'000}}) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const RecordedRequest&) { return c.reply; });
    HttpClient client(io.get_executor());
    auto got = get(client, server.url("/"));
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.body.size(), c.size);
  }
}

TEST_F(HttpTest, BodyPiecesArriveBeforeTheBodyEnds) {
  // The server holds the connection open after the first chunk: the client
  // must hand that chunk over at once instead of waiting to fill its buffer.
  FakeReply reply;
  reply.chunks = {"first token"};
  reply.ending = FakeReply::Ending::Hold;
  FakeHttpServer server([&](const RecordedRequest&) { return reply; });
  HttpClient client(io.get_executor());
  auto first = test::run_async(io, [&]() -> asio::awaitable<std::string> {
    auto response = co_await client.send(root, plain_get(server.url("/")));
    if (!response) co_return "send failed: " + response.error().message();
    auto piece = co_await response->read(root);
    co_return piece ? std::string(*piece) : piece.error().message();
  }());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "first token");
}

TEST_F(HttpTest, LargeBodiesAreReadInLargePieces) {
  // The connection's buffer is sized by the response head; the body must
  // still be read from the socket in full pieces, not a few hundred bytes
  // at a time.
  FakeReply large;
  large.generatedBytes = 4u << 20;
  FakeHttpServer server([&](const RecordedRequest&) { return large; });
  HttpClient client(io.get_executor());
  struct Pieces {
    std::uint64_t total = 0, count = 0;
    std::size_t largest = 0;
  };
  auto download = [&]() -> asio::awaitable<Pieces> {
    Pieces p;
    auto response = co_await client.send(root, plain_get(server.url("/")));
    if (!response) co_return p;
    for (;;) {
      auto piece = co_await response->read(root);
      if (!piece || piece->empty()) break;
      p.total += piece->size();
      p.largest = std::max(p.largest, piece->size());
      ++p.count;
    }
    co_return p;
  };
  for (int round = 0; round < 2; ++round) {
    auto got = test::run_async(io, download());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->total, large.generatedBytes);
    EXPECT_GE(got->largest, 16u * 1024);
    EXPECT_LE(got->largest, 64u * 1024);
    EXPECT_LT(got->count, large.generatedBytes / 4096);
  }
  // The second download reused the connection after its buffer was released.
  EXPECT_EQ(client.connections_opened(), 1u);
}

TEST_F(HttpTest, ResponsesWithoutBodiesAndBrokenBodies) {
  FakeReply noContent;
  noContent.status = 204;
  FakeReply midBody = FakeReply::text(200, "partial");
  midBody.contentLength = 100;
  midBody.ending = FakeReply::Ending::Close;
  FakeReply brokenChunks;
  brokenChunks.chunks = {"one"};
  brokenChunks.ending = FakeReply::Ending::Close;
  struct Case {
    const char* name;
    std::string method;
    FakeReply reply;
    std::string body;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"HEAD has no body", "HEAD", FakeReply::text(200, "ignored body"), "", ""},
           {"204 has no body", "GET", noContent, "", ""},
           {"closed mid-body", "GET", midBody, "partial", "unexpected EOF"},
           {"closed between chunks", "GET", brokenChunks, "one", "unexpected EOF"},
       }) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const RecordedRequest&) { return c.reply; });
    HttpClient client(io.get_executor());
    std::string url = server.url("/x");
    auto got = fetch(client, HttpRequest{.method = c.method, .url = url});
    EXPECT_EQ(got.body, c.body);
    if (c.error.empty()) {
      EXPECT_FALSE(got.error) << got.error.message();
      // A complete exchange leaves a connection for the next one.
      ASSERT_FALSE(fetch(client, HttpRequest{.method = c.method, .url = url}).error);
      EXPECT_EQ(server.connections(), 1u);
    } else {
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error.message(), c.method + " " + url + ": " + c.error);
      EXPECT_EQ(got.error.cause().message(), c.error);
    }
  }
}

// A length sent as a list of equal values, or in repeated fields that agree,
// is one length: the response shows one Content-Length field with one
// number, at the place of the first, and the body is read by it.
TEST_F(HttpTest, AContentLengthListOfEqualValuesBecomesOneNumber) {
  struct Case {
    const char* name;
    HeaderList lengths;  // the Content-Length fields as sent
  };
  for (const Case& c : std::vector<Case>{
           {"one value", {{"Content-Length", "6"}}},
           {"a list", {{"Content-Length", "6,6"}}},
           {"a list with spaces", {{"content-length", "6 , 6,6"}}},
           {"repeated fields", {{"Content-Length", "6"}, {"Content-Length", "6, 6"}}},
       }) {
    SCOPED_TRACE(c.name);
    FakeReply reply = FakeReply::text(200, "abcdef");
    reply.headers = {{"X-Before", "1"}};
    for (const auto& field : c.lengths) reply.headers.push_back(field);
    reply.headers.emplace_back("X-After", "2");
    FakeHttpServer server([&](const RecordedRequest&) { return reply; });
    HttpClient client(io.get_executor());
    auto got = get(client, server.url("/x"));
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.body, "abcdef");
    const HeaderList want{{"X-Before", "1"}, {c.lengths.front().first, "6"}, {"X-After", "2"}};
    EXPECT_EQ(got.headers, want);
    // The body was read to its end by that length: the connection is reused.
    ASSERT_FALSE(get(client, server.url("/x")).error);
    EXPECT_EQ(server.connections(), 1u);
  }
}

TEST_F(HttpTest, StatusCodesOutside100To599AreRefused) {
  for (int status : {599, 600, 999}) {
    SCOPED_TRACE(status);
    FakeHttpServer server([&](const RecordedRequest&) { return FakeReply::text(status, "odd"); });
    HttpClient client(io.get_executor());
    std::string url = server.url("/x");
    auto got = get(client, url);
    if (status == 599) {
      EXPECT_FALSE(got.error) << got.error.message();
      EXPECT_EQ(got.body, "odd");
      continue;
    }
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error.message(), "GET " + url + ": malformed HTTP status code \"" + std::to_string(status) + "\"");
  }
}

TEST_F(HttpTest, UnreachableServerNamesTheAddress) {
  HttpClient client(io.get_executor());
  std::uint16_t port = test::refused_port();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/tags";
  auto got = get(client, url);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error.as<RequestErrorKind>());
  EXPECT_FALSE(is_timeout(got.error));
  if (test::socket_errors_untranslated()) GTEST_SKIP() << test::kSocketErrorsUntranslated;
  EXPECT_EQ(got.error.message(),
            "GET " + url + ": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST_F(HttpTest, RejectsUrlsItCannotServe) {
  HttpClient client(io.get_executor());
  for (std::string url : {"ftp://127.0.0.1/", "http:///nohost", "not a url", "http://user:pass@127.0.0.1/"}) {
    auto got = get(client, url);
    ASSERT_TRUE(got.error) << url;
    EXPECT_TRUE(got.error.as<RequestErrorKind>()) << url;
  }
}

class RedirectTest : public HttpTest {
 protected:
  // /start answers `status` pointing at /end; /end answers 200 "arrived".
  FakeHttpServer server{[this](const RecordedRequest& r) {
    if (r.target == "/end") return FakeReply::text(200, "arrived");
    FakeReply reply = FakeReply::text(status, "moved");
    reply.headers.emplace_back("Location", "/end");
    return reply;
  }};
  int status = 302;
};

TEST_F(RedirectTest, ZeroRedirectsReturnsTheRedirectAsItIs) {
  HttpClient client(io.get_executor());
  auto got = get(client, server.url("/start"));
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.status, 302);
  EXPECT_EQ(got.header("Location"), "/end");
  EXPECT_EQ(got.body, "moved");
  EXPECT_EQ(server.requests(), 1u);
}

TEST_F(RedirectTest, FollowsWithTheRightMethodAndBody) {
  struct Case {
    int status;
    std::shared_ptr<BodySource> body;
    int finalStatus;
    std::string method;
    std::string body2;
  };
  HttpClient client(io.get_executor(), HttpOptions{.maxRedirects = 10});
  for (Case& c : std::vector<Case>{
           {301, body_from_string("payload"), 200, "GET", ""},
           {302, body_from_string("payload"), 200, "GET", ""},
           {303, body_from_string("payload"), 200, "GET", ""},
           {307, body_from_string("payload"), 200, "POST", "payload"},
           {308, body_from_string("payload"), 200, "POST", "payload"},
           // A body that cannot be sent again stops the redirect.
           {307, body_in_pieces({"pay", "load"}), 307, "POST", "payload"},
       }) {
    SCOPED_TRACE(c.status);
    status = c.status;
    std::size_t before = server.requests();
    auto got = fetch(client, HttpRequest{.method = "POST",
                                         .url = server.url("/start"),
                                         .headers = {{"Content-Type", "application/json"}},
                                         .body = c.body});
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.status, c.finalStatus);
    auto seen = server.recorded();
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen.back().method, c.method);
    EXPECT_EQ(seen.back().body, c.body2);
    if (c.body2.empty()) {
      EXPECT_FALSE(seen.back().has_header("Content-Type"));
    }
  }
}

TEST_F(RedirectTest, StopsAfterTheLimit) {
  FakeHttpServer loop([](const RecordedRequest&) {
    FakeReply r = FakeReply::text(302, "again");
    r.headers.emplace_back("Location", "/again");
    return r;
  });
  HttpClient client(io.get_executor(), HttpOptions{.maxRedirects = 3});
  auto got = get(client, loop.url("/"));
  ASSERT_TRUE(got.error);
  EXPECT_THAT(got.error.message(), HasSubstr("stopped after 3 redirects"));
  EXPECT_EQ(loop.requests(), 4u);
  EXPECT_EQ(loop.connections(), 1u);  // each short redirect body was read away
}

TEST_F(RedirectTest, CredentialsDoNotFollowToAnotherHost) {
  FakeHttpServer other;
  FakeHttpServer first([&](const RecordedRequest&) {
    FakeReply r = FakeReply::text(302, "");
    // "localhost" is another host name than 127.0.0.1 for the client.
    r.headers.emplace_back("Location", "http://localhost:" + std::to_string(other.port()) + "/x");
    return r;
  });
  HttpClient client(io.get_executor(), HttpOptions{.maxRedirects = 5});
  auto got = fetch(client, HttpRequest{.url = first.url("/"),
                                       .headers = {{"Authorization", "Bearer s3cret"},
                                                   {"X-Token", "t"},
                                                   {"Cookie", "c=1"},
                                                   {"Accept", "application/json"}}});
  ASSERT_FALSE(got.error) << got.error.message();
  auto seen = other.last_request();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->has_header("Authorization"));
  EXPECT_FALSE(seen->has_header("X-Token"));
  EXPECT_FALSE(seen->has_header("Cookie"));
  EXPECT_EQ(seen->header("Accept"), "application/json");
  EXPECT_EQ(seen->header("Host"), "localhost:" + std::to_string(other.port()));
}

}  // namespace
}  // namespace harlune::net
