// The relay end to end in-process: its agent API and handshake checks, and
// public requests relayed to scripted agents and answered to real HTTP
// callers on loopback.
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "protocol/frame.hpp"
#include "relay_fixture.hpp"

namespace harlune::relay::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;


// Text that does not parse comes back as a JSON null, not as an error. Looking up a member of a
// null with at() throws, so where the body may be something else, assert is_object() first and
// print the raw text.
boost::json::value parseJSON(const std::string& text) {
  auto v = json::parse(text);
  return v ? *v : boost::json::value();
}

TEST_F(RelayTest, AnswersHealthAndNothingElseOutsideItsPaths) {
  StartRelay();
  EXPECT_EQ(CallSync("GET", "/healthz", {}).status, 200);
  auto unknown = CallSync("GET", "/admin", {});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_THAT(unknown.body, HasSubstr("\"message\""));
  // The key is a valid one, so the 404 is about the slug "nope" and not about a failed
  // authentication.
  EXPECT_EQ(CallSync("GET", "/e/nope/v1/models", {{"Authorization", Bearer(kAcmeKey)}}).status, 404);
}

TEST_F(RelayTest, RefusesHandshakesThatFailItsChecks) {
  // Puts 0.1.9 below the minimum and 0.3.0 above it, so a case that sends 0.3.0 cannot be refused
  // for its version.
  config.MinAgentVersion = "0.2.0";
  StartRelay();
  struct Case {
    std::string name;
    std::string token;
    std::string endpoint;
    std::string version;
    int status;
  };
  // Each case spoils one part of the handshake, so its status points to one check: 401 for the
  // token, 404 for the endpoint, 426 for the version. An endpoint of another workspace, one that
  // does not exist and a disabled one share the 404, so the status does not tell them apart.
  const std::vector<Case> cases = {
      {"no token", "", "prod", "0.3.0", 401},
      {"unknown token", "not-a-token", "prod", "0.3.0", 401},
      {"another workspace's endpoint", std::string(kAcmeAgentToken), "theirs", "0.3.0", 404},
      {"unknown endpoint", std::string(kAcmeAgentToken), "nope", "0.3.0", 404},
      {"disabled endpoint", std::string(kAcmeAgentToken), "off", "0.3.0", 404},
      {"agent too old", std::string(kAcmeAgentToken), "prod", "0.1.9", 426},
      {"agent without a version", std::string(kAcmeAgentToken), "prod", "", 426},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentOptions o = AcmeAgent(c.endpoint);
    o.token = c.token;
    o.version = c.version;
    Error err = RefusedAgent(o);
    // as<>() gives a null pointer when the error is of another kind, for instance if the
    // connection failed before any HTTP status came back. The assertion then ends the whole test,
    // and the trace names the case it stopped at.
    const auto* kind = err.as<net::HandshakeStatusKind>();
    ASSERT_TRUE(kind) << err.message();
    EXPECT_EQ(kind->status, c.status);
    EXPECT_THAT(kind->body, HasSubstr("\"message\""));
  }
  // Refused handshakes must leave nothing behind: no agent is counted, and the real token, which
  // five of the cases sent, must not show up in the console output.
  EXPECT_EQ(relay->Agents(), 0u);
  EXPECT_THAT(output.str(), Not(HasSubstr(kAcmeAgentToken)));
}

TEST_F(RelayTest, HelloAckCarriesThePublicURLAndTheLimits) {
  config.Limits.MaxStreams = 7;
  // The acknowledgement counts in milliseconds, so these 4 s have to come back as 4000.
  config.Limits.HeartbeatInterval = 4s;
  StartRelay();
  auto beta = ConnectAgent(AcmeAgent("BETA"));
  ASSERT_TRUE(beta);
  // The agent asked for "BETA" and gets a URL with "beta": the slug is matched without regard to
  // case, and the answer uses the configured spelling.
  EXPECT_EQ(beta->ack().PublicURL, relay->PublicURL() + "/e/beta");
  EXPECT_EQ(beta->ack().MaxStreams, 7);
  EXPECT_EQ(beta->ack().HeartbeatIntervalMs, 4000);
  // This test sets neither the metrics interval nor the body limit, so these two expectations
  // change with the values the relay is given elsewhere. 64 << 20 is 67,108,864 bytes.
  EXPECT_EQ(beta->ack().MetricsIntervalMs, 3000);
  EXPECT_EQ(beta->ack().MaxBodyBytes, 64ll << 20);
  EXPECT_TRUE(beta->ack().ExpiresAt.IsZero());
  // Without x-endpoint the workspace's default endpoint is served.
  auto byDefault = ConnectAgent(AcmeAgent("", "machine-2"));
  ASSERT_TRUE(byDefault);
  EXPECT_EQ(byDefault->ack().PublicURL, relay->PublicURL() + "/e/prod");
  EXPECT_THAT(output.str(), HasSubstr("agent online"));
}

TEST_F(RelayTest, APlanLimitRefusesAnotherMachineButNotAReconnection) {
  config.Workspaces[0].Plan.MaxMachines = 1;
  StartRelay();
  auto first = ConnectAgent(AcmeAgent("prod", "machine-1"));
  ASSERT_TRUE(first);
  // The second machine asks for another endpoint, "beta", and is still refused with 402: the
  // plan's limit counts the machines of the workspace, not those of one endpoint.
  Error err = RefusedAgent(AcmeAgent("beta", "machine-2"));
  const auto* kind = err.as<net::HandshakeStatusKind>();
  ASSERT_TRUE(kind) << err.message();
  EXPECT_EQ(kind->status, 402);
  // The first connection is still held here, so for a moment the workspace has two connections but
  // one machine id. The limit of 1 counts ids, which lets an agent reconnect before the relay has
  // noticed that its old connection is gone.
  auto again = ConnectAgent(AcmeAgent("prod", "machine-1"));
  EXPECT_TRUE(again);
}

TEST_F(RelayTest, ASecondConnectionOfAMachineReplacesTheFirst) {
  StartRelay();
  auto first = ConnectAgent(AcmeAgent("prod", "machine-1"));
  ASSERT_TRUE(first);
  auto second = ConnectAgent(AcmeAgent("prod", "machine-1"));
  ASSERT_TRUE(second);
  // The replacement is accepted before the first agent has necessarily seen its close, so the
  // event loop has to run until the close arrives.
  ASSERT_TRUE(Run(WaitFor([&] { return first->closed; })));
  EXPECT_EQ(first->closeCode(), 4409);
  EXPECT_FALSE(second->closed);
  // The relay may drop the old connection from its count later than the agent sees the close, so
  // the count is waited for as well.
  ASSERT_TRUE(Run(WaitFor([&] { return relay->Agents() == 1; })));
  // The same machine id in another workspace is another machine.
  AgentOptions theirs = AcmeAgent("theirs", "machine-1");
  theirs.token = std::string(kOtherAgentToken);
  ASSERT_TRUE(ConnectAgent(theirs));
  EXPECT_FALSE(second->closed);

  second->SetHandler(EchoHandler);
  auto answer = CallSync("POST", "/e/prod/v1/chat/completions", {{"Authorization", Bearer(kAcmeKey)}},
                         R"({"model":"llama3"})");
  EXPECT_EQ(answer.status, 200);
  // The echo answered with 200, and these two counts show which connection carried the request:
  // the newer one.
  EXPECT_EQ(second->requests.size(), 1u);
  EXPECT_TRUE(first->requests.empty());
}

TEST_F(RelayTest, AReplacedConnectionTakesNoRequestsWhileItsCloseIsUnanswered) {
  StartRelay();
  AgentOptions stuck = AcmeAgent("prod", "machine-1");
  // An agent that does not read does not take in the close the relay sends it, so the replaced
  // connection lingers. For the same reason this test must not wait for first->closed, as the test
  // above does.
  stuck.reads = false;
  auto first = ConnectAgent(stuck);
  ASSERT_TRUE(first);
  auto second = ConnectAgent(AcmeAgent("prod", "machine-1"));
  ASSERT_TRUE(second);
  second->SetHandler(EchoHandler);
  // The relay waits a while for the first to answer its close; meanwhile
  // the first is older and as idle as the second, yet gets nothing.
  auto answer = CallSync("POST", "/e/prod/v1/chat/completions", {{"Authorization", Bearer(kAcmeKey)}},
                         R"({"model":"llama3"})");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(second->requests.size(), 1u);
}

TEST_F(RelayTest, ListsAWorkspacesEndpointsWithLiveMachineCounts) {
  StartRelay();
  ASSERT_TRUE(ConnectAgent(AcmeAgent("prod")));
  auto refused = CallSync("GET", "/v1/agent/endpoints", {{"x-token", "wrong"}});
  EXPECT_EQ(refused.status, 401);
  auto listed = CallSync("GET", "/v1/agent/endpoints", {{"x-token", std::string(kAcmeAgentToken)}, {"Accept", "application/json"}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto body = parseJSON(listed.body);
  ASSERT_TRUE(body.is_object()) << listed.body;
  const auto& endpoints = body.at("endpoints").as_array();
  // The entries are checked by index: prod, beta, then the disabled one. The slug "theirs" belongs
  // to another workspace and has no place in a list asked for with this workspace's token.
  ASSERT_EQ(endpoints.size(), 3u);
  EXPECT_EQ(endpoints[0].at("slug"), "prod");
  EXPECT_EQ(endpoints[0].at("isDefault"), true);
  EXPECT_EQ(std::string(endpoints[0].at("url").as_string()), relay->PublicURL() + "/e/prod");
  EXPECT_EQ(endpoints[0].at("machines").at("online"), 1);
  EXPECT_EQ(endpoints[0].at("machines").at("total"), 1);
  EXPECT_EQ(endpoints[1].at("slug"), "beta");
  EXPECT_EQ(endpoints[1].at("description"), "for testing");
  EXPECT_EQ(endpoints[1].at("machines").at("online"), 0);
  EXPECT_EQ(endpoints[2].at("enabled"), false);
  const auto& limits = body.at("limits");
  EXPECT_EQ(limits.at("plan"), "team");
  EXPECT_EQ(limits.at("maxEndpoints"), 3);
  // Three endpoints are listed but two are used: the disabled one does not count towards the
  // plan's limit.
  EXPECT_EQ(limits.at("used"), 2);
}

TEST_F(RelayTest, RelaysARequestAndItsAnswerWithoutTheCallersCredentials) {
  StartRelay();
  auto agent = ConnectAgent(AcmeAgent());
  ASSERT_TRUE(agent);
  agent->SetHandler(EchoHandler);
  std::string body = R"({"model":"llama3","messages":[{"role":"user","content":"hi"}]})";
  auto answer = CallSync("POST", "/e/prod/v1/chat/completions?stream=false",
                         {{"Authorization", Bearer(kAcmeKey)}, {"X-Custom", "1"}, {"Cookie", "c=1"},
                          {"Content-Type", "application/json"}},
                         body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "echo:" + body);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(answer.header("x-upstream"), "echo");
  ASSERT_EQ(agent->requests.size(), 1u);
  const ReceivedRequest& seen = agent->requests.begin()->second;
  EXPECT_EQ(seen.start.Method, "POST");
  // The "/e/prod" prefix is cut off before the request goes to the agent, while the query string
  // stays as the caller sent it.
  EXPECT_EQ(seen.start.Path, "/v1/chat/completions?stream=false");
  EXPECT_EQ(seen.start.ProviderID, "ollama");
  EXPECT_EQ(seen.body, body);
  // Header names are case-insensitive in HTTP, so they are lowered before the lookups. Otherwise a
  // forwarded "Cookie" would slip past the check for "cookie".
  std::set<std::string> names;
  for (const auto& [name, values] : seen.start.Headers) names.insert(text::to_lower(name));
  EXPECT_TRUE(names.contains("x-custom"));
  EXPECT_TRUE(names.contains("content-length"));
  EXPECT_FALSE(names.contains("authorization"));
  EXPECT_FALSE(names.contains("cookie"));
  EXPECT_FALSE(names.contains("host"));
  // The status follows the path directly although the request carried "?stream=false", so the
  // logged path has no query string. That matters because a query can hold a caller's key.
  EXPECT_THAT(output.str(), HasSubstr("/e/prod/v1/chat/completions 200"));
  EXPECT_THAT(output.str(), HasSubstr("llama3"));
  EXPECT_THAT(output.str(), Not(HasSubstr(kAcmeKey)));
}

TEST_F(RelayTest, CallersAuthenticateInEveryFormTheSDKsSend) {
  StartRelay();
  AgentOptions o = AcmeAgent();
  // One provider speaks all four dialects, so no path below lacks a machine to go to and a refusal
  // can only be about the key. "gem" is listed because the Gemini paths name their model in the
  // path, while the body sent with every case says "llama3".
  o.providers = {TestProvider("p", {"openai", "anthropic", "gemini", "ollama-native"}, {"llama3", "gem"})};
  auto agent = ConnectAgent(o);
  ASSERT_TRUE(agent);
  agent->SetHandler(EchoHandler);
  struct Case {
    std::string name;
    std::string path;
    net::HeaderList headers;
    int status;
    std::string relayedPath;  // as the agent must see it
  };
  const std::string key(kAcmeKey);
  // Where the key comes as a query parameter, only that parameter is removed: "?alt=sse&key=..."
  // reaches the agent as "?alt=sse". The last two cases send credentials that are valid for
  // something else, another workspace's key and an agent token, and get the same 401 as a made-up
  // key.
  const std::vector<Case> cases = {
      {"bearer", "/e/prod/v1/chat/completions", {{"Authorization", "Bearer " + key}}, 200, "/v1/chat/completions"},
      {"bearer in lower case", "/e/prod/v1/chat/completions", {{"authorization", "bearer " + key}}, 200,
       "/v1/chat/completions"},
      {"x-api-key", "/e/prod/v1/messages", {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}}, 200,
       "/v1/messages"},
      {"x-goog-api-key", "/e/prod/v1beta/models/gem:generateContent", {{"x-goog-api-key", key}}, 200,
       "/v1beta/models/gem:generateContent"},
      {"key parameter", "/e/prod/v1beta/models/gem:streamGenerateContent?alt=sse&key=" + key, {}, 200,
       "/v1beta/models/gem:streamGenerateContent?alt=sse"},
      {"wrong key", "/e/prod/v1/chat/completions", {{"Authorization", "Bearer nope"}}, 401, ""},
      {"no key", "/e/prod/v1/chat/completions", {}, 401, ""},
      {"another workspace's key", "/e/prod/v1/chat/completions", {{"Authorization", Bearer(kOtherKey)}}, 401, ""},
      {"an agent token is no API key", "/e/prod/v1/chat/completions", {{"Authorization", Bearer(kAcmeAgentToken)}},
       401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one agent and its requests pile up, so each case is judged by the
    // difference: none more after a refusal, one more after an accepted call.
    std::size_t before = agent->requests.size();
    auto answer = CallSync("POST", c.path, c.headers, R"({"model":"llama3"})");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 200) {
      EXPECT_EQ(agent->requests.size(), before);
      auto body = parseJSON(answer.body);
      ASSERT_TRUE(body.is_object()) << answer.body;
      EXPECT_EQ(body.at("error").at("code"), "invalid_api_key");
      continue;
    }
    ASSERT_EQ(agent->requests.size(), before + 1);
    // requests is keyed by stream, so its first or last entry need not be the newest. order keeps
    // the sequence of arrival, and its last element is this case's request.
    const auto& seen = agent->requests.at(agent->order.back()).start;
    EXPECT_EQ(seen.Path, c.relayedPath);
    // Searches the values of all headers instead of looking for known names, so the key is noticed
    // under whatever name it might be forwarded.
    for (const auto& [name, values] : seen.Headers) {
      for (const auto& v : values) EXPECT_THAT(v, Not(HasSubstr(key)));
    }
  }
  EXPECT_THAT(output.str(), Not(HasSubstr(key)));
}

TEST_F(RelayTest, RoutesOutsideTheAllowListAreRefusedAtTheRelay) {
  StartRelay();
  auto agent = ConnectAgent(AcmeAgent());
  ASSERT_TRUE(agent);
  agent->SetHandler(EchoHandler);
  // An agent is online and the key is valid, so the path alone causes the 403. Dot segments have
  // to be refused, not resolved: "/v1/../api/tags" would become "/api/tags", which the relay does
  // answer, and "%2e%2e" is the same ".." percent-encoded. The last case has nothing after the
  // slug.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/e/prod/api/pull"},
           {"DELETE", "/e/prod/api/delete"},
           {"GET", "/e/prod/v1/../api/tags"},
           {"GET", "/e/prod/v1/%2e%2e/admin"},
           {"POST", "/e/prod/v1beta/models/a/b:generateContent"},
           {"GET", "/e/prod"},
       }) {
    SCOPED_TRACE(method + " " + path);
    auto answer = CallSync(method, path, {{"Authorization", Bearer(kAcmeKey)}}, method == "POST" ? "{}" : "");
    EXPECT_EQ(answer.status, 403) << answer.body;
  }
  EXPECT_TRUE(agent->requests.empty());
}

TEST_F(RelayTest, TheModelChoosesTheMachineAndTheListsComeFromTheRelay) {
  StartRelay();
  // Each machine has one model in one dialect, so both the model and the dialect of a request
  // single out a machine, and the wrong choice shows in the request counts.
  AgentOptions a = AcmeAgent("prod", "machine-a");
  a.providers = {TestProvider("vllm", {"openai"}, {"alpha"})};
  AgentOptions b = AcmeAgent("prod", "machine-b");
  b.providers = {TestProvider("ollama", {"ollama-native"}, {"beta-model:latest"})};
  auto agentA = ConnectAgent(a);
  auto agentB = ConnectAgent(b);
  ASSERT_TRUE(agentA && agentB);
  agentA->SetHandler(EchoHandler);
  agentB->SetHandler(EchoHandler);
  net::HeaderList auth{{"Authorization", Bearer(kAcmeKey)}};

  EXPECT_EQ(CallSync("POST", "/e/prod/v1/chat/completions", auth, R"({"model":"alpha"})").status, 200);
  // The caller leaves out the tag, and "beta-model" still finds the machine that announced
  // "beta-model:latest".
  EXPECT_EQ(CallSync("POST", "/e/prod/api/chat", auth, R"({"model":"beta-model"})").status, 200);
  EXPECT_EQ(agentA->requests.size(), 1u);
  EXPECT_EQ(agentB->requests.size(), 1u);
  EXPECT_EQ(agentB->requests.begin()->second.start.ProviderID, "ollama");

  auto unknown = CallSync("POST", "/e/prod/v1/chat/completions", auth, R"({"model":"gamma"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(parseJSON(unknown.body).at("error").at("code"), "model_not_found");
  // The model exists, but not in this API's dialect.
  EXPECT_EQ(CallSync("POST", "/e/prod/v1/chat/completions", auth, R"({"model":"beta-model"})").status, 404);

  auto openai = CallSync("GET", "/e/prod/v1/models", auth);
  ASSERT_EQ(openai.status, 200);
  auto list = parseJSON(openai.body);
  EXPECT_EQ(list.at("object"), "list");
  // Two models are online, yet each list has one entry: "/v1/models" shows what can be called in
  // the OpenAI dialect and "/api/tags" what can be called in Ollama's.
  ASSERT_EQ(list.at("data").as_array().size(), 1u);
  EXPECT_EQ(list.at("data").as_array()[0].at("id"), "alpha");
  auto tags = parseJSON(CallSync("GET", "/e/prod/api/tags", auth).body);
  ASSERT_EQ(tags.at("models").as_array().size(), 1u);
  EXPECT_EQ(tags.at("models").as_array()[0].at("name"), "beta-model:latest");
  EXPECT_EQ(agentA->requests.size() + agentB->requests.size(), 2u);  // the lists never reached them

  // "alpha" is online under prod, but no machine serves beta. The answer is 503 and not the 404 of
  // an unknown model, and the other endpoint's machine is not borrowed.
  auto offline = CallSync("POST", "/e/beta/v1/chat/completions", auth, R"({"model":"alpha"})");
  EXPECT_EQ(offline.status, 503);
}

TEST_F(RelayTest, TheLeastBusyMachineGetsTheNextRequest) {
  config.Limits.DrainTimeout = 100ms;  // the request machine a holds never ends
  StartRelay();
  auto a = ConnectAgent(AcmeAgent("prod", "machine-a"));
  auto b = ConnectAgent(AcmeAgent("prod", "machine-b"));
  ASSERT_TRUE(a && b);
  // Machine a never answers: every request it takes stays open.
  b->SetHandler(EchoHandler);
  Run([&]() -> asio::awaitable<void> {
    net::HeaderList auth{{"Authorization", Bearer(kAcmeKey)}};
    std::string path = "/e/prod/v1/chat/completions";
    std::string body = R"({"model":"llama3"})";
    std::string method = "POST";
    asio::co_spawn(io, Call(method, path, auth, body), asio::detached);
    // The loop may start only once a machine holds the open request. With both idle, the tie has
    // to go to machine a, which connected first; on b the echo would end the request at once and
    // the counts below would differ.
    co_await WaitFor([&] { return a->requests.size() + b->requests.size() == 1; });
    for (int i = 0; i < 3; ++i) {
      // Each call is awaited before the next, so b is back at zero open requests every time while
      // a stays at one. That is why b gets all three instead of taking turns.
      Answer answer = co_await Call(method, path, auth, body);
      EXPECT_EQ(answer.status, 200);
    }
  }());
  EXPECT_EQ(a->requests.size(), 1u);
  EXPECT_EQ(b->requests.size(), 3u);
}

TEST_F(RelayTest, AgentErrorsBecomeErrorsInTheCallersDialect) {
  StartRelay();
  AgentOptions o = AcmeAgent();
  o.providers = {TestProvider("p", {"openai", "anthropic", "ollama-native"}, {"llama3"})};
  auto agent = ConnectAgent(o);
  ASSERT_TRUE(agent);
  std::string code;
  // The handler holds code by reference, so the loop below can set it before each call and one
  // handler serves every case.
  agent->SetHandler([&code](TestAgent& a, const ReceivedRequest& r) -> asio::awaitable<void> {
    co_await a.Fail(r.start.StreamID, code, "it went wrong");
  });
  struct Case {
    std::string code;
    std::string path;
    int status;
    std::string shape;  // a part of the body the dialect's error has
  };
  // The agent's code decides the status and the path decides the shape of the body. The same
  // message comes out nested in an object for OpenAI, as a plain string for Ollama and beside a
  // top-level type for Anthropic.
  const std::vector<Case> cases = {
      {"path_not_allowed", "/e/prod/v1/chat/completions", 403, R"("error":{"message":"it went wrong")"},
      {"upstream_unreachable", "/e/prod/api/chat", 502, R"({"error":"it went wrong"})"},
      {"upstream_timeout", "/e/prod/v1/messages", 504, R"("type":"error")"},
      {"internal", "/e/prod/v1/chat/completions", 502, R"("type":"server_error")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    code = c.code;
    auto answer = CallSync("POST", c.path, {{"Authorization", Bearer(kAcmeKey)}}, R"({"model":"llama3"})");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_THAT(answer.body, HasSubstr(c.shape));
  }
}

TEST_F(RelayTest, ALargeBodyGoesToTheAgentInMegabyteFrames) {
  StartRelay();
  auto agent = ConnectAgent(AcmeAgent());
  ASSERT_TRUE(agent);
  agent->SetHandler([](TestAgent& a, const ReceivedRequest& r) -> asio::awaitable<void> {
    std::map<std::string, std::string> headers{{"content-length", std::to_string(r.body.size())}};
    std::vector<std::string> pieces;
    // The answer goes back in pieces of 64 KiB, 160 of them for 10 MiB, so the way back is tested
    // with a cut other than the one the relay uses on the way out.
    for (std::size_t at = 0; at < r.body.size(); at += 65536) pieces.push_back(r.body.substr(at, 65536));
    co_await a.Respond(r.start.StreamID, 200, headers, pieces, true);
  });
  std::string body = R"({"model":"llama3","pad":")";
  // Filling stops at 10,485,758 bytes, and the closing quote and brace bring the body to exactly
  // 10 MiB. The letters repeat every 26 bytes, which does not divide 1 MiB, so frames put together
  // in the wrong order would change the text.
  for (std::size_t i = 0; body.size() < (10u << 20) - 2; ++i) body += static_cast<char>('a' + i % 26);
  body += "\"}";
  auto answer = CallSync("POST", "/e/prod/v1/embeddings", {{"Authorization", Bearer(kAcmeKey)}}, body);
  ASSERT_EQ(answer.status, 200) << answer.error.message();
  EXPECT_EQ(answer.body.size(), body.size());
  // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both ten-megabyte strings.
  EXPECT_TRUE(answer.body == body);
  ASSERT_EQ(agent->requests.size(), 1u);
  const auto& frames = agent->requests.begin()->second.framePayloads;
  // The body is an exact multiple of the frame size, so there are ten full frames and neither a
  // short nor an empty one at the end.
  ASSERT_EQ(frames.size(), 10u);
  for (std::size_t n : frames) EXPECT_EQ(n, kBodyFramePayload);
}

}  // namespace
}  // namespace harlune::relay::test
