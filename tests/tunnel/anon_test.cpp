// The session request against the fake tunnel server on loopback.
#include "tunnel/anon.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "protocol/time.hpp"
#include "support/async_test.hpp"
#include "support/fake_tunnel_server.hpp"
#include "tunnel/errors.hpp"

namespace harlune::tunnel {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::kAnonSessionsPath;

// Each create() runs one session request to its end on `io`, against a server that belongs to this
// test alone. `root` and `client` use the executor of `io`, so they are declared after it and
// destroyed before it.
class AnonTest : public ::testing::Test {
 protected:
  Result<AnonSession> create(std::string server) {
    auto got = test::run_async(io, CreateAnonSession(root, client, std::move(server), "machine-1", "9.8.7"));
    // An empty result means the coroutine did not finish. It becomes an ordinary error, so the
    // tests have one kind of failure to check.
    if (!got) return fail(Error::make("did not finish"));
    return std::move(*got);
  }
  Result<AnonSession> create() { return create(server.base_url()); }
  // Call this before create(), which sends the request and takes the answer in one go.
  void answer(FakeReply reply) { server.api().script(kAnonSessionsPath, {std::move(reply)}); }

  test::FakeTunnelServer server;
  asio::io_context io;
  Context root = Context::root(io.get_executor());
  net::HttpClient client{io.get_executor(), net::HttpOptions{.totalTimeout = 5s}};
};

TEST_F(AnonTest, CreatesASession) {
  answer(FakeReply::json(201, test::anon_session_json("s-1", "https://anon.example", "consumer", "agent",
                                                      "2030-01-02T03:04:05Z")));
  auto s = create();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->SessionID, "s-1");
  EXPECT_EQ(s->PublicURL, "https://anon.example");
  EXPECT_EQ(s->ConsumerToken, "consumer");
  EXPECT_EQ(s->AgentToken, "agent");
  EXPECT_EQ(protocol::FormatRFC3339Nano(s->ExpiresAt), "2030-01-02T03:04:05Z");

  auto requests = server.api().requests(kAnonSessionsPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // Compared as text, so the order of the keys and the absence of further fields are checked as
  // well.
  EXPECT_EQ(requests[0].body, R"({"cliVersion":"9.8.7","machineId":"machine-1"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "harlune-cli/9.8.7");
}

TEST_F(AnonTest, ExpiryMayBeAbsent) {
  // The second body also lacks the session id and the consumer token, which shows that a usable
  // session needs just publicUrl and agentToken. An absent expiry reads as the zero time.
  for (std::string body : {test::anon_session_json("s", "https://p", "c", "a", ""),
                           std::string(R"({"publicUrl":"https://p","agentToken":"a"})")}) {
    answer(FakeReply::json(200, body));
    auto s = create();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(s->ExpiresAt.IsZero());
  }
}

// These answers come with status 200 but hold no usable session. A JSON object without a non-empty
// agentToken and publicUrl gets the "missing" text; broken JSON, a wrong type, an unreadable time
// or an array gets the "bad" text.
TEST_F(AnonTest, BadAnswers) {
  struct Case {
    std::string body;
    std::string want;  // prefix of the error's text
  } cases[] = {
      {R"({"publicUrl":"https://p","consumerToken":"c"})", "anonymous session response is missing agentToken/publicUrl"},
      {R"({"publicUrl":"","agentToken":"a"})", "anonymous session response is missing agentToken/publicUrl"},
      {"{}", "anonymous session response is missing agentToken/publicUrl"},
      {"<html>", "bad anonymous session response: "},
      {R"({"agentToken": 7})", "bad anonymous session response: "},
      {R"({"publicUrl":"p","agentToken":"a","expiresAt":"tomorrow"})", "bad anonymous session response: "},
      {"[1]", "bad anonymous session response: "},
  };
  for (const Case& c : cases) {
    answer(FakeReply::json(200, c.body));
    auto s = create();
    ASSERT_FALSE(s) << c.body;
    // rfind from position 0 tests for a prefix, as the parser's own words may follow it.
    EXPECT_EQ(s.error().message().rfind(c.want, 0), 0u) << s.error().message();
    // The status was a success, so the error must not pass for a refusal by the server.
    EXPECT_EQ(s.error().as<httpStatusError>(), nullptr);
  }
}

// The error's text is "HTTP <status>: " and the message found in the body, and the typed error
// beneath it carries the wait. A Retry-After of 90 gives 90 s and 1000 is held at 300 s, while a
// date or a negative number gives 0. The 302 has no Location to follow, so it is reported like
// other refusals.
TEST_F(AnonTest, RefusalsCarryStatusMessageAndRetryAfter) {
  struct Case {
    int status;
    std::string body;
    std::string retryAfter;  // empty: no header
    std::string text;
    std::chrono::seconds wantRetry;
  } cases[] = {
      {429, R"({"message":"one session per IP"})", "90", "HTTP 429: one session per IP", 90s},
      {429, "slow down", "1000", "HTTP 429: slow down", 300s},
      {429, "x", "Wed, 21 Oct 2030 07:28:00 GMT", "HTTP 429: x", 0s},
      {429, "x", "-3", "HTTP 429: x", 0s},
      {400, R"({"error":"bad machine id"})", "", "HTTP 400: bad machine id", 0s},
      {503, "", "", "HTTP 503: ", 0s},
      {302, "elsewhere", "", "HTTP 302: elsewhere", 0s},
  };
  for (const Case& c : cases) {
    FakeReply reply = FakeReply::text(c.status, c.body);
    // An empty text in the table leaves the header out altogether instead of sending it blank.
    if (!c.retryAfter.empty()) reply.headers.emplace_back("Retry-After", c.retryAfter);
    answer(reply);
    auto s = create();
    ASSERT_FALSE(s) << c.status;
    EXPECT_EQ(s.error().message(), c.text);
    const httpStatusError* refusal = s.error().as<httpStatusError>();
    ASSERT_NE(refusal, nullptr) << c.text;
    EXPECT_EQ(refusal->Status, c.status);
    EXPECT_EQ(refusal->RetryAfter, c.wantRetry) << c.retryAfter;
  }
}

TEST_F(AnonTest, NoAnswerIsReturnedAsItIs) {
  // Nothing listens on this port, so the connection fails before any HTTP status exists. The error
  // then carries the HTTP client's RequestErrorKind, by which callers can tell it from a refusal.
  auto s = create("http://127.0.0.1:" + std::to_string(test::refused_port()));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().as<httpStatusError>(), nullptr);
  EXPECT_NE(s.error().as<net::RequestErrorKind>(), nullptr);
}

// Spaces around the number are ignored, and what remains must be plain digits: a sign, a fraction
// or a word gives 0. Values above 300 are held at 300, even one too long for a 64-bit integer.
TEST(RetryAfterSeconds, Forms) {
  struct Case {
    std::string header;
    std::chrono::seconds want;
  } cases[] = {
      {"90", 90s},   {" 1 ", 1s}, {"300", 300s}, {"301", 300s}, {"99999999999999999999999", 300s},
      {"0", 0s},     {"-3", 0s},  {"+5", 0s},    {"1.5", 0s},   {"soon", 0s},
      {"", 0s},      {"Wed, 21 Oct 2030 07:28:00 GMT", 0s},
  };
  for (const Case& c : cases) EXPECT_EQ(retryAfterSeconds(c.header), c.want) << c.header;
}

// The first usable text wins: a non-empty "message", then "error" as a string, then the "message"
// inside an "error" object. Failing these, the body itself is used, trimmed and cut to 200
// characters, so {"message":5} comes back unchanged.
TEST(ErrorMessage, Forms) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"message":"m","error":"e"})", "m"},
      {R"({"message":"","error":"e"})", "e"},
      {R"({"error":{"message":"nested"}})", "nested"},
      {R"({"error":{"code":1}})", R"({"error":{"code":1}})"},
      {R"({"message":5})", R"({"message":5})"},
      {"  plain text \n", "plain text"},
      {std::string(300, 'y'), std::string(200, 'y')},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(errorMessage(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace harlune::tunnel
