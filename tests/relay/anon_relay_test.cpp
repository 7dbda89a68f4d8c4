// What one anonymous caller or agent can make the relay hold or print: the
// sessions it may ask for (per caller, per IPv6 /64, on the whole relay), the
// one machine a session serves, and the agent text that reaches the log.
#include <gmock/gmock.h>

#include "base/json.hpp"
#include "relay_fixture.hpp"

namespace harlune::relay::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Session {
  std::string id;
  std::string agentToken;
};

Session sessionOf(const ::harlune::test::Fetched& created) {
  auto parsed = json::parse(created.body);
  if (!parsed || !parsed->is_object()) return {};
  const auto& o = parsed->get_object();
  return {std::string(o.at("sessionId").as_string()), std::string(o.at("agentToken").as_string())};
}

AgentOptions anonAgent(const Session& s, std::string machineID) {
  AgentOptions o;
  o.token = s.agentToken;
  o.machineID = std::move(machineID);
  o.providers = {TestProvider("ollama", {"ollama-native", "openai"}, {"llama3:latest"})};
  return o;
}

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(RelayTest, AnAnonymousSessionServesOneMachine) {
  StartRelay();
  // Named in the request: only that machine may connect.
  auto asked = CallSync("POST", "/v1/anon/sessions", {}, R"({"cliVersion":"0.3.0","machineId":"m-asked"})");
  ASSERT_EQ(asked.status, 201) << asked.body;
  Session named = sessionOf(asked);
  Error err = RefusedAgent(anonAgent(named, "m-other"));
  const auto* kind = err.as<net::HandshakeStatusKind>();
  ASSERT_TRUE(kind) << err.message();
  EXPECT_EQ(kind->status, 402);
  EXPECT_THAT(kind->body, HasSubstr("one machine"));
  EXPECT_TRUE(ConnectAgent(anonAgent(named, "m-asked")));

  // Not named: the first machine to connect keeps it, reconnections included.
  auto open = CallSync("POST", "/v1/anon/sessions", {}, R"({"cliVersion":"0.3.0"})");
  ASSERT_EQ(open.status, 201) << open.body;
  Session first = sessionOf(open);
  auto agent = ConnectAgent(anonAgent(first, "m-first"));
  ASSERT_TRUE(agent);
  err = RefusedAgent(anonAgent(first, "m-second"));
  kind = err.as<net::HandshakeStatusKind>();
  ASSERT_TRUE(kind) << err.message();
  EXPECT_EQ(kind->status, 402);
  auto again = ConnectAgent(anonAgent(first, "m-first"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(Run(WaitFor([&] { return agent->closed; })));  // replaced by its reconnection
  EXPECT_TRUE(Run(WaitFor([&] { return relay->Table().OnlineInScope("a/" + first.id) == 1; })));
}

TEST_F(RelayTest, MachineIDsOfAnonymousSessionsAreBounded) {
  StartRelay();
  std::string longest(kMaxMachineIDBytes, 'm');
  std::string tooLong(kMaxMachineIDBytes + 1, 'm');
  auto refused = CallSync("POST", "/v1/anon/sessions", {}, R"({"cliVersion":"0.3.0","machineId":")" + tooLong + R"("})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.body, HasSubstr("at most 128 bytes"));
  auto created = CallSync("POST", "/v1/anon/sessions", {}, R"({"cliVersion":"0.3.0","machineId":")" + longest + R"("})");
  EXPECT_EQ(created.status, 201) << created.body;

  // A session that names no machine takes none longer than that either.
  auto open = CallSync("POST", "/v1/anon/sessions", {}, R"({"cliVersion":"0.3.0"})");
  ASSERT_EQ(open.status, 201) << open.body;
  Error err = RefusedAgent(anonAgent(sessionOf(open), tooLong));
  const auto* kind = err.as<net::HandshakeStatusKind>();
  ASSERT_TRUE(kind) << err.message();
  EXPECT_EQ(kind->status, 400);
  EXPECT_TRUE(ConnectAgent(anonAgent(sessionOf(open), longest)));
}

TEST_F(RelayTest, TheRelayHoldsAtMostMaxSessionsAnonymousSessions) {
  config.Anonymous.MaxSessions = 2;
  StartRelay();
  const std::string body = R"({"cliVersion":"0.3.0"})";
  EXPECT_EQ(CallSync("POST", "/v1/anon/sessions", {}, body).status, 201);
  EXPECT_EQ(CallSync("POST", "/v1/anon/sessions", {}, body).status, 201);
  auto full = CallSync("POST", "/v1/anon/sessions", {}, body);
  EXPECT_EQ(full.status, 503);
  EXPECT_THAT(full.body, HasSubstr("anonymous sessions"));
  int retryAfter = std::stoi(full.header("Retry-After"));
  EXPECT_GE(retryAfter, 1);
  EXPECT_LE(retryAfter, 1800);

  // Once they have ended, there is room again.
  clockOffset = config.Anonymous.TTL + std::chrono::seconds(1);
  EXPECT_EQ(CallSync("POST", "/v1/anon/sessions", {}, body).status, 201);
}

TEST_F(RelayTest, AnonymousCallersBehindAProxyAreCountedPerSlash64) {
  config.TrustProxy = true;
  config.Anonymous.PerAddress = 1;
  StartRelay();
  struct Case {
    std::string forwardedFor;
    int status;
  };
  const std::vector<Case> cases = {
      {"2001:db8:1:2::1", 201},
      {"2001:db8:1:2::2", 429},  // the same /64
      {"198.51.100.1, 2001:db8:1:3::1", 201},  // the last entry counts
      {"203.0.113.5", 201},
      {"::ffff:203.0.113.5", 429},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forwardedFor);
    auto got = CallSync("POST", "/v1/anon/sessions", {{"X-Forwarded-For", c.forwardedFor}}, R"({"cliVersion":"0.3.0"})");
    EXPECT_EQ(got.status, c.status) << got.body;
  }
  EXPECT_THAT(output.str(), HasSubstr("for 2001:db8:1:2::/64 until"));
}

TEST_F(RelayTest, AgentTextInTheLogIsCutEscapedAndLimited) {
  StartRelay();
  AgentOptions o;
  o.token = std::string(kAcmeAgentToken);
  o.endpoint = "prod";
  o.machineName = std::string(300, 'n');
  o.providers = {TestProvider("ollama", {"ollama-native", "openai"}, {"llama3:latest"})};
  auto agent = ConnectAgent(o);
  ASSERT_TRUE(agent);
  agent->SetHandler(EchoHandler);

  for (int i = 0; i < 12; ++i) {
    std::string code = "oops";
    std::string message = "warning #" + std::to_string(i) + ";";
    if (i == 0) message += "\x1b[2J" + std::string(1000, 'w');
    ASSERT_FALSE(Run(agent->Fail(0, code, message)));
  }
  // The agent answers this request after the warnings, so the relay has
  // read them all once the answer arrives.
  auto answer = CallSync("POST", "/e/prod/v1/chat/completions", {{"Authorization", "Bearer " + std::string(kAcmeKey)}},
                         R"({"model":"llama3"})");
  ASSERT_EQ(answer.status, 200);

  std::string log = output.str();
  for (int i = 0; i < 5; ++i) EXPECT_THAT(log, HasSubstr("warning #" + std::to_string(i) + ";"));
  for (int i = 5; i < 12; ++i) EXPECT_THAT(log, Not(HasSubstr("warning #" + std::to_string(i) + ";")));
  EXPECT_EQ(count(log, "further warnings suppressed"), 1u);
  EXPECT_THAT(log, Not(HasSubstr("\x1b[2J")));
  EXPECT_THAT(log, HasSubstr("\\x1b[2J"));
  EXPECT_THAT(log, HasSubstr("[cut, 1015 bytes in all]"));
  EXPECT_THAT(log, Not(HasSubstr(std::string(300, 'w'))));
  // The machine name, from the header and the hello, is cut the same way.
  EXPECT_THAT(log, HasSubstr(std::string(200, 'n') + "... [cut, 300 bytes in all]"));
  EXPECT_THAT(log, Not(HasSubstr(std::string(201, 'n'))));
}

}  // namespace
}  // namespace harlune::relay::test
