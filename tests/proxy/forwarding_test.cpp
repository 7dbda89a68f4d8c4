// What reaches the local server: route, method, headers and body framing.
#include <gtest/gtest.h>

#include "proxy_fixture.hpp"

namespace harlune::proxy::test {
namespace {

// Nearly every name here is written in a non-canonical case, so a rule that compared exact
// spelling would let some of them through.
TEST_F(ProxyTest, DropsUnsafeHeadersInAnyCaseAndKeepsTheRest) {
  FakeHttpServer server;
  Headers headers = {
      {"cookie", {"session=1"}},
      {"X-TOKEN", {"agent-secret"}},
      {"Host", {"evil.example"}},
      {"CONNECTION", {"keep-alive, x-foo"}},
      {"transfer-Encoding", {"gzip"}},
      {"Keep-Alive", {"timeout=5"}},
      {"proxy-authorization", {"Basic x"}},
      {"Te", {"trailers"}},
      {"Upgrade", {"websocket"}},
      {"Trailer", {"X-Sum"}},
      {"authorization", {"Bearer sk-1"}},
      {"x-api-KEY", {"k"}},
      {"Accept-Encoding", {"gzip"}},
      {"x-multi", {"a", "b"}},
  };
  Outcome out = run(server.base_url(), "GET", "/api/tags", headers);
  ASSERT_TRUE(out.Err.ok()) << out.Err.message();
  auto req = server.last_request();
  ASSERT_TRUE(req);

  for (const char* dropped : {"Cookie", "X-Token", "Keep-Alive", "Proxy-Authorization", "Te", "Upgrade", "Trailer",
                              "Transfer-Encoding"}) {
    EXPECT_FALSE(req->has_header(dropped)) << dropped;
  }
  // Host is rebuilt from the target address, so the client's "evil.example" never arrives.
  EXPECT_EQ(req->header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // Connection is checked by value, not by absence, which leaves the HTTP client free to send a
  // Connection field of its own.
  EXPECT_NE(req->header("Connection"), "keep-alive, x-foo");
  EXPECT_EQ(req->header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(req->header("Accept-Encoding"), "gzip");

  // Forwarded names go out in canonical spelling, every value kept.
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& [name, value] : req->headers) {
    if (name == "X-Api-Key" || name == "X-Multi") named.emplace_back(name, value);
  }
  // The comparison is ordered: "a" must precede "b", and a field with two values arrives as two
  // lines, not one joined line.
  EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{{"X-Api-Key", "k"}, {"X-Multi", "a"}, {"X-Multi", "b"}}));
}

TEST_F(ProxyTest, SendsMethodDecodedPathAndQuery) {
  FakeHttpServer server;
  // Four rewrites show in one request: the base's trailing slash and the path's leading one become
  // a single slash, "post" is upper-cased, %2F in the path is decoded, and "#frag" is cut. The
  // query stays as written, so its %20 is still encoded on arrival.
  Outcome out = run(server.base_url() + "/", "post", "/v1/chat%2Fcompletions?api-version=2&x=%20y#frag",
                    {{"Content-Length", {"2"}}}, net::body_from_string("{}"));
  ASSERT_TRUE(out.Err.ok()) << out.Err.message();
  auto req = server.last_request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->target, "/v1/chat/completions?api-version=2&x=%20y");

  ASSERT_TRUE(run(server.base_url(), "HEAD", "/api/tags").Err.ok());
  EXPECT_EQ(server.last_request()->method, "HEAD");
}

// Clients send spaces, "|", quotes or non-ASCII names unencoded; they are
// accepted and reach the local server percent-encoded.
TEST_F(ProxyTest, RawCharactersInPathAndQueryArriveEncoded) {
  FakeHttpServer server;
  // Encoding works on bytes, not characters: the two UTF-8 bytes c3 a8 of one letter become
  // %C3%A8. The separators "?", "=" and "/" stay as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"/v1/chat/completions?tag=a|b", "/v1/chat/completions?tag=a%7Cb"},
      {"/v1/models/mod\xc3\xa8le", "/v1/models/mod%C3%A8le"},
      {"/v1/models/a b?q=\"x y\" <z>", "/v1/models/a%20b?q=%22x%20y%22%20%3Cz%3E"},
  };
  for (const auto& [path, sent] : cases) {
    sink.calls.clear();
    const std::string method = path.starts_with("/v1/chat") ? "POST" : "GET";
    Outcome out = run(server.base_url(), method, path);
    EXPECT_EQ(out.Status, 200) << path << ": " << out.Err.message();
    auto req = server.last_request();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->target, sent);
  }
  // One request per case shows that each last_request() above belonged to its own pass and was not
  // left over from an earlier one.
  EXPECT_EQ(server.requests(), std::size(cases));
}

TEST_F(ProxyTest, BodyFraming) {
  // The length header decides the framing. The pieces of "declared length" add up to 5 + 2 = 7
  // bytes and go out under Content-Length 7, while a missing or unparsable length ("seven")
  // switches to chunked. A POST without a body still announces length 0, and a GET sends neither a
  // length nor its body.
  struct Case {
    const char* name;
    const char* method;
    Headers headers;
    std::vector<std::string> pieces;
    bool withBody;
    std::string wantBody;
    bool wantChunked;
    const char* wantLength;  // Content-Length on the wire, nullptr for none
  } cases[] = {
      {"zero length", "POST", {{"content-length", {"0"}}}, {"ignored"}, true, "", false, "0"},
      {"no length header", "POST", {}, {"{\"a\":", "1}"}, true, "{\"a\":1}", true, nullptr},
      {"declared length", "POST", {{"Content-Length", {"7"}}}, {"{\"a\":", "1}"}, true, "{\"a\":1}", false, "7"},
      {"unusable length", "POST", {{"Content-Length", {"seven"}}}, {"abc"}, true, "abc", true, nullptr},
      {"no body at all", "POST", {}, {}, false, "", false, "0"},
      {"body on GET", "GET", {{"Content-Length", {"3"}}}, {"abc"}, true, "", false, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    std::string path = std::string(c.method) == "GET" ? "/api/tags" : "/api/chat";
    // The test keeps its own reference to the body so that bytesRead can still be read after Do
    // has returned.
    auto body = c.withBody ? std::make_shared<PiecesBody>(c.pieces) : nullptr;
    Outcome out = run(server.base_url(), c.method, path, c.headers, body);
    ASSERT_TRUE(out.Err.ok()) << out.Err.message();
    auto req = server.last_request();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->body, c.wantBody);
    EXPECT_EQ(req->chunked, c.wantChunked);
    EXPECT_EQ(req->has_header("Content-Length"), c.wantLength != nullptr);
    // This relies on header() giving an empty string for an absent field, so the has_header()
    // check above is what tells absent from empty.
    EXPECT_EQ(req->header("Content-Length"), c.wantLength ? c.wantLength : "");
    // Both cases supply a body source that must stay untouched: the proxy settles on an empty body
    // from the length or the method, without a trial read.
    if (std::string(c.name) == "zero length" || std::string(c.name) == "body on GET") {
      EXPECT_EQ(body->bytesRead, 0u) << "the body source was read";
    }
  }
}

TEST_F(ProxyTest, ModelFromBodyOverPath) {
  FakeHttpServer server;
  // Past the first 16 KiB a model is not looked for.
  std::string late = "{\"pad\":\"" + std::string(16 * 1024, ' ') + "\",\"model\":\"late\"}";
  // A name in the body beats the one in the path, even when its key and value lie in different
  // pieces. A name with an escaped quote is not reported, so the path's gemini-pro is used. In the
  // last case 8 + 16384 + 2 bytes precede the "model" key, which puts it beyond the searched part,
  // and /api/chat has no name to fall back on.
  struct Case {
    const char* path;
    std::vector<std::string> pieces;
    const char* want;
  } cases[] = {
      {"/v1beta/models/gemini-pro:generateContent", {"{\"model\"", ": \"body-model\"}"}, "body-model"},
      {"/v1beta/models/gemini-pro:generateContent", {"{\"contents\":[]}"}, "gemini-pro"},
      {"/v1beta/models/gemini-pro:generateContent", {R"({"model":"esc\"aped"})"}, "gemini-pro"},
      {"/api/chat", {R"({"model":"llama3","stream":false})"}, "llama3"},
      {"/api/chat", {late}, ""},
  };
  for (const auto& c : cases) {
    Outcome out = run(server.base_url(), "POST", c.path, {}, std::make_shared<PiecesBody>(c.pieces));
    ASSERT_TRUE(out.Err.ok()) << out.Err.message();
    EXPECT_EQ(out.Model, c.want) << c.path;
  }
  // Without a body the path alone supplies the name, and its dot is kept.
  EXPECT_EQ(run(server.base_url(), "GET", "/v1/models/qwen2.5").Model, "qwen2.5");
}

TEST_F(ProxyTest, ReusesConnectionsToALocalServer) {
  FakeHttpServer server;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(server.base_url(), "GET", "/api/tags").Err.ok());
  // The runs follow one another, so a single connection can serve all three. It is counted on both
  // sides, by the server and by the client.
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(proxy.Client->connections_opened(), 1u);
}

// The fixture builds its proxy with New as well, so these are the limits the other tests run under
// unless they change one. The redirect limit of 0 goes with RedirectIsPassedOnNotFollowed, where a
// 302 reaches the sink as it is.
TEST(ProxyNew, ClientSettings) {
  asio::io_context io;
  Proxy p = New(io.get_executor());
  ASSERT_TRUE(p.Client);
  const net::HttpOptions& o = p.Client->options();
  EXPECT_EQ(o.connectTimeout, std::chrono::seconds(5));
  EXPECT_EQ(o.headTimeout, std::chrono::seconds(600));
  EXPECT_EQ(o.totalTimeout.count(), 0);
  EXPECT_EQ(o.maxIdlePerHost, 8);
  EXPECT_EQ(o.idleTimeout, std::chrono::seconds(60));
  EXPECT_EQ(o.maxRedirects, 0);
}

}  // namespace
}  // namespace harlune::proxy::test
