// What reaches the local model servers through the public URL: each
// dialect's requests reach the server that speaks it with the caller's key
// removed, routes outside the allow-list reach none, streamed answers arrive
// piece by piece, and large bodies both ways arrive intact.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/tunnel_fixture.hpp"
#include "support/fake_streaming_server.hpp"

namespace harlune::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string chatBody(std::string_view model, bool stream) {
  return R"({"model":")" + std::string(model) + R"(","stream":)" + (stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":"hi"}]})";
}

class Routes : public TunnelTest {
 protected:
  void SetUp() override {
    StartRelay();
    agent = &StartAgent();
  }
  ModelServer* server(std::string_view name) {
    for (ModelServer* m : {&openai, &anthropic, &gemini, &ollama}) {
      if (m->name() == name) return m;
    }
    return nullptr;
  }
  Agent* agent = nullptr;
};

// One request per dialect, authorised in the form that dialect's SDK uses.
struct DialectCase {
  std::string server;
  std::string method;
  std::string path;  // after the public URL
  net::HeaderList headers;
  std::string body;
};

std::vector<DialectCase> dialectCases(bool stream) {
  const std::string key(kApiKey);
  return {
      {"openai", "POST", "/v1/chat/completions", {{"Authorization", "Bearer " + key}}, chatBody(kOpenAIModel, stream)},
      {"anthropic",
       "POST",
       "/v1/messages",
       {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}},
       chatBody(kAnthropicModel, stream)},
      {"gemini",
       "POST",
       stream ? "/v1beta/models/gemini-e2e:streamGenerateContent?alt=sse" : "/v1beta/models/gemini-e2e:generateContent",
       {{"x-goog-api-key", key}},
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
      {"ollama", "POST", "/api/chat", {{"Authorization", "Bearer " + key}}, chatBody(kOllamaModel, stream)},
  };
}

std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

TEST_F(Routes, EachDialectReachesTheServerThatSpeaksItWithoutTheCallersKey) {
  for (const DialectCase& c : dialectCases(false)) {
    SCOPED_TRACE(c.server);
    test::Fetched got = Call(c.method, agent->publicURL + c.path, c.headers, c.body);
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, R"({"served_by":")" + c.server + R"("})");

    auto received = server(c.server)->received(pathOf(c.path));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, c.body);
    for (const auto& [name, value] : received[0].headers) {
      EXPECT_THAT(value, Not(HasSubstr(kApiKey))) << name << " carried the caller's key";
    }
    for (ModelServer* other : {&openai, &anthropic, &gemini, &ollama}) {
      if (other->name() != c.server) {
        EXPECT_TRUE(other->received(pathOf(c.path)).empty()) << other->name();
      }
    }
  }
}

TEST_F(Routes, RoutesOutsideTheAllowListNeverReachAModelServer) {
  struct Refused {
    std::string method, path, body;
  };
  const std::vector<Refused> refused = {
      {"POST", "/api/pull", R"({"model":"llama-e2e"})"},
      {"DELETE", "/api/delete", R"({"model":"llama-e2e"})"},
      {"POST", "/api/create", R"({"model":"llama-e2e"})"},
      {"POST", "/api/%70ull", R"({"model":"llama-e2e"})"},
      {"POST", "/api/chat/../pull", R"({"model":"llama-e2e"})"},
      {"GET", "/v1/files", ""},
      {"POST", "/v1/fine_tuning/jobs", R"({"model":"gpt-e2e"})"},
      {"POST", "/api/push", R"({"model":"llama-e2e"})"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.method + " " + r.path);
    test::Fetched got = Call(r.method, agent->publicURL + r.path, Auth(), r.body);
    EXPECT_EQ(got.status, 403) << got.body;
    EXPECT_THAT(got.body, HasSubstr("not allowed"));
  }
  // The agent's discovery probes are all the servers ever saw.
  for (ModelServer* m : {&openai, &anthropic, &gemini, &ollama}) {
    for (const test::RecordedRequest& r : m->http().recorded()) {
      EXPECT_EQ(r.method, "GET") << m->name() << " got " << r.method << " " << r.target;
      EXPECT_THAT(r.target, Not(HasSubstr("pull")));
      EXPECT_THAT(r.target, Not(HasSubstr("files")));
      EXPECT_THAT(r.target, Not(HasSubstr("push")));
    }
  }
}

TEST_F(Routes, StreamedAnswersArrivePieceByPiece) {
  const std::vector<std::string> events = {R"({"piece":0,"text":"Hello"})", R"({"piece":1,"text":" from"})",
                                           R"({"piece":2,"text":" the tunnel"})"};
  for (const DialectCase& c : dialectCases(true)) {
    SCOPED_TRACE(c.server);
    const bool ndjson = c.server == "ollama";
    std::vector<std::string> wire;
    for (const std::string& e : events) wire.push_back(ndjson ? test::ndjson_line(e) : test::sse_event(e));
    // Piece i + 1 leaves the model server only once piece i reached the
    // caller, so an answer held back anywhere on the way stalls the test.
    test::StreamGate gate;
    server(c.server)->answer([events, gate, ndjson](const test::RecordedRequest& r) -> std::optional<test::FakeReply> {
      if (r.method != "POST") return std::nullopt;
      return ndjson ? test::ndjson_reply(events, &gate) : test::sse_reply(events, &gate);
    });

    auto exchange = [&]() -> asio::awaitable<std::string> {
      net::HttpRequest request;
      request.method = c.method;
      request.url = agent->publicURL + c.path;
      request.headers = c.headers;
      request.body = net::body_from_string(c.body);
      auto response = co_await client.send(root, std::move(request));
      if (!response) co_return "send: " + response.error().message();
      if (response->status() != 200) co_return "status " + std::to_string(response->status());
      std::string body;
      for (std::size_t next = 0; next < wire.size();) {
        auto piece = co_await response->read(root);
        if (!piece) co_return "read: " + piece.error().message() + " after " + body;
        if (piece->empty()) co_return "the answer ended early: " + body;
        body.append(*piece);
        std::string expected;
        for (std::size_t i = 0; i <= next; ++i) expected += wire[i];
        if (body.size() > expected.size()) co_return "more than piece " + std::to_string(next) + " arrived: " + body;
        if (!expected.starts_with(body)) co_return "a changed answer: " + body;
        if (body == expected) {
          ++next;
          gate.release();
        }
      }
      auto end = co_await response->read(root);
      if (!end || !end->empty()) co_return "no clean end after the last piece";
      co_return std::string("ok");
    };
    EXPECT_EQ(Run(exchange()), "ok");
    gate.open();
  }
}

TEST_F(TunnelTest, ATenMebibyteBodyAndAHundredMebibyteAnswerArriveIntact) {
  // The answer comes from the model server far faster than a test process
  // on a busy machine reads it, so the relay may hold all of it for the
  // caller: what is checked here is that every byte arrives, not the cut
  // of a slow caller (the stream tests check that).
  constexpr std::uint64_t kAnswer = 100ull << 20;
  relaySettings.streamBufferBytes = kAnswer + (1 << 20);
  StartRelay();
  Agent* agent = &StartAgent();

  // The request: a body of varied text, so a lost or repeated piece shows.
  std::string text;
  text.reserve(10 << 20);
  for (std::uint32_t i = 0; text.size() < (10u << 20) - 64; ++i) text += std::to_string(i * 2654435761u) + ' ';
  const std::string body = R"({"model":"gpt-e2e","input":")" + text + R"("})";
  test::Fetched sent = Call("POST", agent->publicURL + "/v1/embeddings", Auth(), body, kBulk);
  EXPECT_EQ(sent.status, 200) << sent.error.message();
  auto received = openai.received("/v1/embeddings");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body.size(), body.size());
  EXPECT_TRUE(received[0].body == body) << "the body arrived changed";

  // The answer: 100 MiB from the model server's fixed pattern.
  openai.answer([](const test::RecordedRequest& r) -> std::optional<test::FakeReply> {
    if (r.target != "/v1/completions") return std::nullopt;
    test::FakeReply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.generatedBytes = kAnswer;
    return reply;
  });
  auto download = [&]() -> asio::awaitable<std::string> {
    net::HttpRequest request;
    request.method = "POST";
    request.url = agent->publicURL + "/v1/completions";
    request.headers = Auth();
    request.body = net::body_from_string(R"({"model":"gpt-e2e","prompt":"all of it"})");
    auto response = co_await client.send(root, std::move(request));
    if (!response) co_return "send: " + response.error().message();
    if (response->status() != 200) co_return "status " + std::to_string(response->status());
    std::uint64_t at = 0;
    for (;;) {
      auto piece = co_await response->read(root);
      if (!piece) co_return "read after " + std::to_string(at) + " bytes: " + piece.error().message();
      if (piece->empty()) break;
      for (char ch : *piece) {
        // The pattern of the fake server: 'a' + offset % 26 within 64 KiB blocks.
        if (ch != static_cast<char>('a' + (at % (64 * 1024)) % 26)) co_return "wrong byte at " + std::to_string(at);
        ++at;
      }
    }
    co_return at == kAnswer ? std::string("ok") : "only " + std::to_string(at) + " bytes";
  };
  EXPECT_EQ(Run(download(), kBulk), "ok");
}

}  // namespace
}  // namespace harlune::e2e
