// The listing against the fake tunnel server on loopback.
#include "endpoints/fetch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "endpoints/errors.hpp"
#include "support/async_test.hpp"
#include "support/fake_tunnel_server.hpp"

namespace harlune::endpoints {
namespace {

using test::FakeReply;
using test::kEndpointsPath;

// The client and the root context take their executor from `io`, so `io` has to be declared before
// them; it is then also destroyed after them.
class FetchTest : public ::testing::Test {
 protected:
  // Two results are nested here: the outer one tells whether the coroutine finished in the test's
  // time, the inner one is what Fetch returned. The outer failure gets its own text, so a hang is
  // not mistaken for a fetch error.
  Result<List> fetch(std::string server, Context ctx) {
    auto got = test::run_async(io, Fetch(ctx, client, std::move(server), "tok-1", "9.8.7"));
    if (!got) return fail(Error::make("did not finish"));
    return std::move(*got);
  }
  Result<List> fetch() { return fetch(server.base_url(), root); }
  // Has to be called before the fetch that is meant to receive the reply.
  void answer(FakeReply reply) { server.api().script(kEndpointsPath, {std::move(reply)}); }

  test::FakeTunnelServer server;
  asio::io_context io;
  Context root = Context::root(io.get_executor());
  net::HttpClient client{io.get_executor(), net::HttpOptions{.totalTimeout = std::chrono::seconds(5)}};
};

TEST_F(FetchTest, SendsTheTokenAndReadsTheListing) {
  answer(FakeReply::json(200, test::listing_json({{.slug = "main", .isDefault = true, .online = 1, .total = 2},
                                                  {.slug = "team", .name = "Team"}})));
  auto list = fetch();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Endpoints.size(), 2u);
  EXPECT_EQ(list->Endpoints[0].Slug, "main");
  EXPECT_EQ(list->Endpoints[0].Machines, (Machines{1, 2}));
  EXPECT_EQ(list->Endpoints[1].Name, "Team");
  // The test passes no limits, so these values come from listing_json itself.
  EXPECT_EQ(list->Limits, (Limits{"team", 5, 1, true}));

  auto requests = server.api().requests(kEndpointsPath);
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/v1/agent/endpoints");
  EXPECT_EQ(r.header("X-Token"), "tok-1");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "harlune-cli/9.8.7");
  // Sent in canonical spelling.
  bool canonical = false;
  // Compares the raw names byte for byte, so a spelling such as "x-token" would not count.
  for (const auto& [name, value] : r.headers) canonical |= name == "X-Token";
  EXPECT_TRUE(canonical);
}

TEST_F(FetchTest, ServerURLFormsReachTheSameAPI) {
  answer(FakeReply::json(200, test::listing_json({{.slug = "a"}})));
  // A WebSocket-form URL with the connect path and a trailing slash.
  auto list = fetch(server.ws_url("/v1/agent/connect/"), root);
  ASSERT_TRUE(list) << list.error().message();
  // The connect path and its trailing slash are replaced by the listing's path, not extended by
  // it.
  EXPECT_EQ(server.api().requests(kEndpointsPath).at(0).target, "/v1/agent/endpoints");
}

TEST_F(FetchTest, StatusRules) {
  // Far longer than the 200 characters an error text keeps. The 502 case also puts whitespace
  // around it, which has to be trimmed before the cut, or fewer than 200 letters would remain.
  const std::string page(5000, 'p');
  struct Case {
    std::string name;
    FakeReply reply;
    // The kinds exclude each other: the loop checks for the expected one and for the absence of
    // the other three.
    enum Kind { TokenRejected, NotSupported, Transient, Http } kind;
    std::string text;
  } cases[] = {
      {"401", FakeReply::json(401, R"({"error":{"message":"bad"}})"), Case::TokenRejected, "token rejected"},
      {"403", FakeReply::text(403, "forbidden"), Case::TokenRejected, "token rejected"},
      {"404", FakeReply::text(404, ""), Case::NotSupported, "server does not support endpoints"},
      {"408", FakeReply::text(408, "slow"), Case::Transient, "HTTP 408: slow"},
      {"429", FakeReply::json(429, R"({"error":{"message":"too many"}})"), Case::Transient, "HTTP 429: too many"},
      {"502 page", FakeReply::text(502, "\n  " + page + "\n", "text/html"), Case::Transient,
       "HTTP 502: " + std::string(200, 'p')},
      {"503 empty", FakeReply::text(503, ""), Case::Transient, "HTTP 503: no details"},
      {"400 message", FakeReply::json(400, R"({"error":{"message":"slug is invalid"}})"), Case::Http,
       "listing endpoints failed (HTTP 400): slug is invalid"},
      {"409 empty", FakeReply::text(409, ""), Case::Http, "listing endpoints failed (HTTP 409): no details"},
      {"302", FakeReply::text(302, "moved"), Case::Http, "listing endpoints failed (HTTP 302): moved"},
      {"201", FakeReply::json(201, "{}"), Case::Http, "listing endpoints failed (HTTP 201): {}"},
  };
  for (Case& c : cases) {
    answer(c.reply);
    auto list = fetch();
    ASSERT_FALSE(list) << c.name;
    const Error& err = list.error();
    EXPECT_EQ(err.message(), c.text) << c.name;
    // Comparing two booleans tests both directions: the kind is present where expected and absent
    // in the remaining cases.
    EXPECT_EQ(err.is(ErrTokenRejected()), c.kind == Case::TokenRejected) << c.name;
    EXPECT_EQ(err.is(ErrNotSupported()), c.kind == Case::NotSupported) << c.name;
    EXPECT_EQ(err.as<TransientError>() != nullptr, c.kind == Case::Transient) << c.name;
    const HTTPError* http = err.as<HTTPError>();
    EXPECT_EQ(http != nullptr, c.kind == Case::Http) << c.name;
    if (http) {
      // stoi stops at the first character that is not a digit, so "400 message" yields 400. Names
      // of Http cases must therefore start with their status.
      EXPECT_EQ(http->Status, std::stoi(c.name)) << c.name;
    }
  }
}

// The oversized body is valid JSON when read whole: its padding alone is 1100 * 1024 = 1,126,400
// bytes. It fails because the reader stops before the closing quote and brace.
TEST_F(FetchTest, UnreadableListingsAreTransient) {
  for (std::string body : {std::string("<html>oops</html>"), std::string(R"({"endpoints": "many"})"),
                           // Larger than the read limit: cut off, so not JSON.
                           R"({"endpoints": [], "pad": ")" + std::string(1100 * 1024, 'x') + "\"}"}) {
    answer(FakeReply::json(200, body));
    auto list = fetch();
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().as<TransientError>(), nullptr);
    // rfind with position 0 looks at the start of the text alone, so this is a prefix check; the
    // reader's own detail may follow.
    EXPECT_EQ(list.error().message().rfind("invalid endpoint list: ", 0), 0u) << list.error().message();
  }
}

TEST_F(FetchTest, NoAnswerIsTransient) {
  auto refused = fetch("http://127.0.0.1:" + std::to_string(test::refused_port()), root);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().as<TransientError>(), nullptr);

  answer(FakeReply{.noAnswer = true});
  // Cancelling a child leaves `root` usable for the timeout check further down. The context is
  // already cancelled when the fetch starts.
  Context ctx = root.child();
  ctx.cancel();
  auto cancelled = fetch(server.base_url(), ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().as<TransientError>(), nullptr);

  // The fixture's client would wait up to five seconds; this one gives up after 200 ms. The helper
  // is tied to the fixture's client, so Fetch is called directly.
  net::HttpClient quick(io.get_executor(), net::HttpOptions{.totalTimeout = std::chrono::milliseconds(200)});
  auto timedOut = test::run_async(io, Fetch(root, quick, server.base_url(), "t", "v"));
  ASSERT_TRUE(timedOut);
  ASSERT_FALSE(*timedOut);
  EXPECT_NE(timedOut->error().as<TransientError>(), nullptr);
  // The error is marked as transient, yet the timeout beneath it can still be recognised.
  EXPECT_TRUE(is_timeout(timedOut->error()));
}

TEST_F(FetchTest, MalformedServerIsReturnedAsItIs) {
  auto list = fetch("not a url", root);
  ASSERT_FALSE(list);
  // A URL that cannot be parsed would fail the same way on a retry, so it must not be marked as
  // transient. The count below shows that no request went out.
  EXPECT_EQ(list.error().as<TransientError>(), nullptr);
  EXPECT_EQ(server.api().count(kEndpointsPath), 0u);
}

}  // namespace
}  // namespace harlune::endpoints
