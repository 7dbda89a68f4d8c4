// The relay's pure pieces: secrets, the credentials of callers, the API
// dialects of routes and their errors, the routing table and anonymous
// sessions.
#include <gmock/gmock.h>

#include <set>

#include "base/json.hpp"
#include "relay/anon_sessions.hpp"
#include "relay/api_dialect.hpp"
#include "relay/caller_auth.hpp"
#include "relay/console.hpp"
#include "relay/routing.hpp"
#include "relay/secret.hpp"

namespace harlune::relay {
namespace {

using ::testing::HasSubstr;

// Plain tokens and the "sha256:" form end up in one list and are matched alike, because a plain
// token is also kept as its digest.
TEST(Secrets, DigestsMatchTheirTokenOnly) {
  std::vector<Secret> keys = {SecretOf("first"), *ParseSecret("second")};
  // The digest form of "third": sha256 of the bytes t-h-i-r-d.
  auto third = ParseSecret("sha256:B1E99324505BD32DA0E1F85DCF5E19A09DB0481E8A15F62C41EB320304A8E927");
  // The hex digits above are upper case: the digest form is read in either case.
  ASSERT_TRUE(third);
  keys.push_back(*third);
  EXPECT_TRUE(MatchesAny("third", keys));
  EXPECT_TRUE(MatchesAny("first", keys));
  EXPECT_TRUE(MatchesAny("second", keys));
  // A prefix of a key is no match, and neither is an empty token, whatever the list holds.
  EXPECT_FALSE(MatchesAny("firs", keys));
  EXPECT_FALSE(MatchesAny("", keys));
  EXPECT_TRUE(Same(SecretOf("x"), SecretOf("x")));
  EXPECT_FALSE(Same(SecretOf("x"), SecretOf("y")));
  // An empty secret is an error rather than the digest of nothing. Bad hex after "sha256:" is an
  // error too and does not fall back to being a plain token.
  EXPECT_FALSE(ParseSecret(""));
  EXPECT_FALSE(ParseSecret("sha256:zz"));
}

TEST(Secrets, DigestsTravelAsHexAndBack) {
  // The hex form is the lower-case one ParseSecret takes after "sha256:".
  EXPECT_EQ(DigestHex(SecretOf("third")), "b1e85d152845fd34a2531160d24c229515c8ce4bb60f36f5844e7910c5b936df");
  auto back = SecretFromDigestHex(DigestHex(SecretOf("third")));
  ASSERT_TRUE(back);
  EXPECT_TRUE(Same(*back, SecretOf("third")));
  // One input per way to fail: empty, too short, right length but with a "g" in it, and one byte
  // too long (66 digits instead of 64).
  for (std::string_view bad : {"", "b1e9", "g1e99324505bd32da0e1f85dcf5e19a09db0481e8a15f62c41eb320304a8e927",
                               "b1e85d152845fd34a2531160d24c229515c8ce4bb60f36f5844e7910c5b936df00"}) {
    EXPECT_FALSE(SecretFromDigestHex(bad)) << bad;
  }
}

TEST(Secrets, NewTokensAreLongRandomAndURLSafe) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = NewToken("hlc_", 32);
    ASSERT_TRUE(token);
    // 32 random bytes are 256 bits; at 6 bits a character that makes 43 characters without
    // padding, after the 4 of the prefix.
    EXPECT_EQ(token->size(), 4u + 43u);
    EXPECT_TRUE(token->starts_with("hlc_"));
    // The search starts at index 4, behind the prefix. A padding "=" is not in the set and would
    // fail here.
    EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
              std::string::npos);
    seen.insert(*token);
  }
  // The set drops duplicates, so 50 entries mean that no token came twice.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(CallerAuth, FindsTheKeyInEveryFormAndStripsIt) {
  struct Case {
    std::string name;
    net::HeaderList headers;
    std::string query;
    std::vector<std::string> keys;
  };
  // Keys come out in a fixed order, not in the order of the headers: in "several" the
  // Authorization key is first although x-api-key was sent before it, and the query key is last.
  // Query values are decoded, so k%2B4 gives k+4.
  const std::vector<Case> cases = {
      {"bearer", {{"Authorization", "Bearer k1"}}, "", {"k1"}},
      {"bearer spelt otherwise", {{"authorization", "BEARER   k1 "}}, "", {"k1"}},
      {"basic is no key", {{"Authorization", "Basic dXNlcjpwYXNz"}}, "", {}},
      {"anthropic", {{"X-Api-Key", "k2"}}, "", {"k2"}},
      {"gemini header", {{"x-goog-api-key", "k3"}}, "", {"k3"}},
      {"gemini query", {}, "alt=sse&key=k%2B4", {"k+4"}},
      {"several", {{"x-api-key", "a"}, {"Authorization", "Bearer b"}}, "key=c", {"b", "a", "c"}},
      {"none", {{"Accept", "*/*"}}, "keys=x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PresentedKeys(c.headers, c.query), c.keys);
  }
  EXPECT_EQ(QueryWithoutKey("alt=sse&key=k&x=1"), "alt=sse&x=1");
  EXPECT_EQ(QueryWithoutKey("key=k"), "");
  // The name is decoded before it is compared, so %6Bey is recognised as key and removed. What
  // stays is not rewritten: the broken escape %zz passes through as it came.
  EXPECT_EQ(QueryWithoutKey("%6Bey=k&a=%zz"), "a=%zz");

  net::HeaderList in = {{"Authorization", "Bearer k"}, {"x-api-key", "k"}, {"X-Goog-Api-Key", "k"},
                        {"Cookie", "c"},                {"Host", "h"},      {"Connection", "keep-alive"},
                        {"X-Forwarded-For", "1.2.3.4"}, {"Expect", "100-continue"},
                        {"Content-Type", "application/json"}, {"Content-Length", "12"},
                        {"anthropic-version", "2023-06-01"}, {"X-Custom", "1"}, {"X-Custom", "2"}};
  // What must not reach the agent is dropped: the caller's keys, its cookie, and headers that
  // belong to this connection or hop, such as Host and Connection.
  auto out = RelayedHeaders(in);
  std::set<std::string> names;
  for (const auto& [name, values] : out) names.insert(name);
  // Comparing the whole set also catches a header that slips through, not just one that is
  // missing. Names keep the spelling the caller used.
  EXPECT_EQ(names, (std::set<std::string>{"Content-Type", "Content-Length", "anthropic-version", "X-Custom"}));
  // A repeated header keeps all its values, in the order they were sent.
  EXPECT_EQ(out["X-Custom"], (std::vector<std::string>{"1", "2"}));
}

// The path decides the dialect, except for /v1/models, which OpenAI and Anthropic share: there the
// anthropic-version header decides. A model followed by a colon and a method is gemini, under /v1
// as well as /v1beta.
TEST(ApiDialect, RoutesBelongToTheirDialect) {
  net::HeaderList none;
  net::HeaderList anthropic = {{"anthropic-version", "2023-06-01"}};
  EXPECT_EQ(RouteDialect("/v1/chat/completions", none), "openai");
  EXPECT_EQ(RouteDialect("/v1/models", none), "openai");
  EXPECT_EQ(RouteDialect("/v1/models", anthropic), "anthropic");
  EXPECT_EQ(RouteDialect("/v1/messages/count_tokens", none), "anthropic");
  EXPECT_EQ(RouteDialect("/v1beta/models/g:generateContent", none), "gemini");
  EXPECT_EQ(RouteDialect("/v1/models/g:embedContent", none), "gemini");
  EXPECT_EQ(RouteDialect("/api/generate", none), "ollama-native");
}

// Where no type is passed in, it is derived from the status: 401 becomes invalid_request_error for
// openai and authentication_error for anthropic, and 503 becomes UNAVAILABLE for gemini. The
// ollama-native form has room for the message only, so the code "x" is dropped.
TEST(ApiDialect, ErrorsHaveTheirDialectsShape) {
  auto openai = json::parse(ErrorBody("openai", 401, "invalid_api_key", "bad key")).value();
  EXPECT_EQ(openai.at("error").at("message"), "bad key");
  EXPECT_EQ(openai.at("error").at("code"), "invalid_api_key");
  EXPECT_EQ(openai.at("error").at("type"), "invalid_request_error");
  auto anthropic = json::parse(ErrorBody("anthropic", 401, "", "bad key")).value();
  EXPECT_EQ(anthropic.at("type"), "error");
  EXPECT_EQ(anthropic.at("error").at("type"), "authentication_error");
  auto gemini = json::parse(ErrorBody("gemini", 503, "", "down")).value();
  EXPECT_EQ(gemini.at("error").at("code"), 503);
  EXPECT_EQ(gemini.at("error").at("status"), "UNAVAILABLE");
  EXPECT_EQ(ErrorBody("ollama-native", 404, "x", "model \"m\" not found"), R"({"error":"model \"m\" not found"})");
}

// Each list shows only models that its dialect can serve: openai gets alpha and llama3, Ollama
// only llama3, Anthropic only claude-local. The fixed time makes "created" predictable.
TEST(ApiDialect, ModelListsShowWhatTheirDialectServes) {
  std::vector<ModelEntry> models = {{"alpha", {"openai"}}, {"llama3:latest", {"ollama-native", "openai"}},
                                    {"claude-local", {"anthropic"}}};
  auto t = std::chrono::system_clock::from_time_t(1700000000);
  auto openai = json::parse(OpenAIModelList(models, t)).value();
  ASSERT_EQ(openai.at("data").as_array().size(), 2u);
  EXPECT_EQ(openai.at("data").as_array()[0].at("id"), "alpha");
  EXPECT_EQ(openai.at("data").as_array()[0].at("created"), 1700000000);
  auto tags = json::parse(OllamaTags(models, t)).value();
  ASSERT_EQ(tags.at("models").as_array().size(), 1u);
  EXPECT_EQ(tags.at("models").as_array()[0].at("model"), "llama3:latest");
  auto anthropic = json::parse(AnthropicModelList(models, t)).value();
  EXPECT_EQ(anthropic.at("first_id"), "claude-local");
  EXPECT_EQ(anthropic.at("has_more"), false);
}

// Each machine starts in scope w/acme with room for 2 streams. The tests count on both: two calls
// of AddActive fill a machine, and another scope has to be set by hand.
MachineEntry machine(std::string id, std::string target, std::string machineID, std::vector<protocol::Provider> providers) {
  MachineEntry m;
  m.AgentID = std::move(id);
  m.Target = std::move(target);
  m.Scope = "w/acme";
  m.MachineID = std::move(machineID);
  m.MaxStreams = 2;
  m.Providers = std::move(providers);
  return m;
}

protocol::Provider provider(std::string id, std::vector<std::string> dialects, std::vector<protocol::Model> models) {
  return protocol::Provider{std::move(id), std::move(dialects), "label", std::move(models)};
}

// Follows one table through growing load. The kind of error matters as much as the choice: no
// machine, no such model, no such dialect and busy are different answers to a caller.
TEST(RoutingTable, ChoosesAFittingProviderOnTheLeastBusyMachine) {
  auto table = NewMemoryRoutingTable();
  EXPECT_TRUE(table->Route("e/prod", "m", "openai").error().as<NoMachineKind>());
  table->Attach(machine("a1", "e/prod", "m1", {provider("vllm", {"openai"}, {{"qwen", false}})}));
  table->Attach(machine("a2", "e/prod", "m2",
                        {provider("ollama", {"ollama-native", "openai"}, {{"qwen", true}, {"llama3:latest", false}})}));
  // This machine shares the scope but not the endpoint, so it counts in OnlineInScope and is never
  // chosen for e/prod.
  table->Attach(machine("a3", "e/beta", "m3", {provider("x", {"openai"}, {{"other", false}})}));

  // Equal load: the provider with the model loaded wins.
  auto qwen = table->Route("e/prod", "qwen", "openai");
  ASSERT_TRUE(qwen);
  EXPECT_EQ(qwen->AgentID, "a2");
  // a2 now has 1 active stream and a1 none: load comes before having the model loaded, which only
  // breaks ties.
  table->AddActive("a2", +1);
  qwen = table->Route("e/prod", "qwen", "openai");
  ASSERT_TRUE(qwen);
  EXPECT_EQ(qwen->AgentID, "a1");  // now less busy

  // The request leaves out the tag and still finds llama3:latest. a2 has 1 of its 2 places taken,
  // so it can serve it.
  auto llama = table->Route("e/prod", "llama3", "ollama-native");
  ASSERT_TRUE(llama);
  EXPECT_EQ(llama->ProviderID, "ollama");
  // The model is there but no provider offers it in this dialect, which is reported differently
  // from a model nobody has.
  EXPECT_TRUE(table->Route("e/prod", "llama3", "gemini").error().as<NoDialectKind>());
  EXPECT_TRUE(table->Route("e/prod", "gpt-9", "openai").error().as<NoModelKind>());
  EXPECT_TRUE(table->Route("e/prod", "other", "openai").error().as<NoModelKind>());  // another endpoint's

  table->AddActive("a2", +1);  // a2 at its limit of 2
  // a1 has free places but not this model, so the answer is busy: a retry may succeed once a2
  // frees a stream.
  EXPECT_TRUE(table->Route("e/prod", "llama3", "openai").error().as<BusyKind>());
  // A draining machine takes no new requests. With a1 draining and a2 full, qwen is still known,
  // so the error stays busy and does not become "no model".
  table->SetDraining("a1", true);
  EXPECT_TRUE(table->Route("e/prod", "qwen", "openai").error().as<BusyKind>());

  // Draining and full machines still count as online, and their models stay listed below.
  EXPECT_EQ(table->Online("e/prod"), 2u);
  EXPECT_EQ(table->OnlineInScope("w/acme"), 3u);
  auto models = table->Models("e/prod");
  // Both machines have qwen, yet it is listed once, with the dialects of both merged. Names and
  // dialects come sorted, so the result does not depend on the order of attaching.
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].Name, "llama3:latest");
  EXPECT_EQ(models[1].Name, "qwen");
  EXPECT_EQ(models[1].Dialects, (std::vector<std::string>{"ollama-native", "openai"}));
}

// Attach returns the agent that held the same machine ID in the scope, or nothing. The endpoint
// plays no part, so moving from e/prod to e/beta still reports a1; in another scope m1 is a
// different machine.
TEST(RoutingTable, AMachineIDIsUniqueWithinItsScope) {
  auto table = NewMemoryRoutingTable();
  EXPECT_FALSE(table->Attach(machine("a1", "e/prod", "m1", {})));
  auto previous = table->Attach(machine("a2", "e/beta", "m1", {}));
  ASSERT_TRUE(previous);
  EXPECT_EQ(*previous, "a1");
  MachineEntry elsewhere = machine("a3", "e/theirs", "m1", {});
  elsewhere.Scope = "w/other";
  EXPECT_FALSE(table->Attach(elsewhere));
  table->Detach("a1");
  // a2 is on e/beta, so nobody is left online on e/prod. Seen still counts the machine that left,
  // which tells an endpoint that is offline from one never used.
  EXPECT_EQ(table->Online("e/prod"), 0u);
  EXPECT_EQ(table->Seen("e/prod"), 1u);
  EXPECT_FALSE(table->Machine("a1"));
}

// A missing tag means :latest on either side. Any other tag has to be given, and the name has to
// match in full.
TEST(RoutingTable, OllamasLatestTagIsImplied) {
  EXPECT_TRUE(ModelMatches("llama3:latest", "llama3"));
  EXPECT_TRUE(ModelMatches("llama3", "llama3:latest"));
  EXPECT_FALSE(ModelMatches("llama3:8b", "llama3"));
  EXPECT_FALSE(ModelMatches("llama3", "llama"));
}

// The clock is a variable the test moves, so sessions age without waiting. One address may hold
// one session, which frees its place when its 1800 seconds are over.
TEST(AnonSessions, OnePerAddressUntilItEnds) {
  auto now = std::chrono::system_clock::from_time_t(1700000000);
  AnonymousConfig config;
  config.TTL = std::chrono::seconds(1800);
  config.PerAddress = 1;
  AnonSessions sessions(config, [&] { return now; });
  auto first = sessions.Create("10.0.0.1", "m1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->ConsumerToken.starts_with("hlc_"));
  EXPECT_TRUE(first->AgentToken.starts_with("hla_"));
  std::string id = first->Record->ID;
  std::string agentToken = first->AgentToken;
  EXPECT_TRUE(sessions.Create("10.0.0.2", "m2"));  // another address

  now += std::chrono::seconds(100);
  auto refused = sessions.Create("10.0.0.1", "m3");
  ASSERT_FALSE(refused);
  const auto* limit = refused.error().as<AnonLimitKind>();
  ASSERT_TRUE(limit);
  // 100 of the 1800 seconds have passed, so the place is free again in 1700.
  EXPECT_EQ(limit->RetryAfter, std::chrono::seconds(1700));

  bool expired = false;
  EXPECT_TRUE(sessions.ByAgentToken(agentToken, expired));
  // The two tokens of a session are not interchangeable: the consumer's does not open the agent's
  // side.
  EXPECT_FALSE(sessions.ByAgentToken(first->ConsumerToken, expired));
  EXPECT_TRUE(sessions.ByID(id));

  // 100 + 1700 is exactly the TTL: a session has already ended at that moment, not just after it.
  // The flag tells an ended session from an unknown token.
  now += std::chrono::seconds(1700);
  EXPECT_FALSE(sessions.ByAgentToken(agentToken, expired));
  EXPECT_TRUE(expired);
  EXPECT_FALSE(sessions.ByID(id));
  EXPECT_TRUE(sessions.Create("10.0.0.1", "m3"));

  // Long after its end the token is simply unknown.
  now += std::chrono::hours(2);
  // Sweep forgets sessions that ended long ago. The flag was true from the earlier lookup, so the
  // last check also shows that each lookup sets it anew.
  sessions.Sweep();
  EXPECT_FALSE(sessions.ByAgentToken(agentToken, expired));
  EXPECT_FALSE(expired);
}

// The same line goes to a text and a JSON console. Text is rounded for reading (3 << 20 bytes
// become 3.0MiB), while JSON keeps the exact numbers. The escape byte in the machine name comes
// out as \x1b, so it cannot colour the terminal.
TEST(Console, LinesCarryTheRequestAndNoQuery) {
  std::ostringstream text, jsonOut;
  auto at = [] { return std::chrono::system_clock::from_time_t(1700000000); };
  Console plain(text, false, false, at);
  Console machine(jsonOut, true, false, at);
  RequestLine line{.Method = "POST", .Path = "/e/prod/v1/chat/completions", .Model = "llama3", .Status = 200,
                   .Duration = std::chrono::milliseconds(1234), .BytesIn = 100, .BytesOut = 3 << 20,
                   .Target = "e/prod", .Machine = "box\x1b[31m"};
  plain.Request(line);
  machine.Request(line);
  EXPECT_THAT(text.str(), HasSubstr("POST   /e/prod/v1/chat/completions 200 1.234s llama3 100B in 3.0MiB out via box\\x1b[31m"));
  auto parsed = json::parse(jsonOut.str()).value();
  EXPECT_EQ(parsed.at("event"), "request");
  EXPECT_EQ(parsed.at("durationMs"), 1234);
  EXPECT_EQ(parsed.at("bytesOut"), 3 << 20);
  EXPECT_EQ(parsed.at("ts"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatBytes(512), "512B");
  // 1536 / 1024 gives 1.5, with one decimal; a three-digit value such as 123MiB has none, and
  // plain bytes never do.
  EXPECT_EQ(FormatBytes(1536), "1.5KiB");
  EXPECT_EQ(FormatBytes(123ull << 20), "123MiB");
}

}  // namespace
}  // namespace harlune::relay
