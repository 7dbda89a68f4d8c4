// How the connection between agent and relay begins and ends: the agent
// comes back after the relay died, says goodbye on SIGTERM, ends quietly
// when its anonymous session runs out, and gives way to a newer process of
// the same machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "base/json.hpp"
#include "e2e/tunnel_fixture.hpp"

namespace harlune::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;


TEST_F(TunnelTest, TheAgentReconnectsWhenTheRelayComesBack) {
  StartRelay();
  Agent& agent = StartAgent();
  const std::string url = agent.publicURL + "/v1/chat/completions";
  EXPECT_EQ(Call("POST", url, Auth(), std::string(kSmallChat)).status, 200);

  KillRelay();
  ASSERT_TRUE(WaitEvents(*agent.process, {{"event", "state"}, {"state", "reconnecting"}}));
  // Its first attempts find nothing listening; the later ones find the relay
  // again at the same address.
  StartRelay(relayPort);
  ASSERT_TRUE(WaitEvents(*agent.process, {{"event", "online"}}, 2, kStep));
  ASSERT_TRUE(WaitModels(agent));
  test::Fetched got = Call("POST", url, Auth(), std::string(kSmallChat));
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, R"({"served_by":"openai"})");
  EXPECT_EQ(agent.process->err(), "");
}

TEST_F(TunnelTest, SigtermEndsTheAgentWithBye) {
  StartRelay();
  Agent& agent = StartAgent({.json = false});
  agent.process->signal(SIGTERM);
  test::RunResult r = agent.process->wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, EndsWith("\nbye\n"));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(WaitEvents(*relay, {{"event", "agent"}, {"state", "offline"}, {"detail", "the agent said bye"}}));
}

TEST_F(TunnelTest, AnAnonymousSessionThatRunsOutEndsTheAgentQuietly) {
  relaySettings.anonymousTtlSeconds = 4;
  StartRelay();
  Agent& agent = StartAgent({.token = false});
  ASSERT_FALSE(agent.consumerToken.empty());
  EXPECT_THAT(agent.publicURL, HasSubstr("/a/"));

  // The relay ends the session; the agent says so and exits with 0.
  test::RunResult r = agent.process->wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.err, "");
  bool told = false;
  for (const auto& e : test::json_events(r.out)) {
    EXPECT_FALSE(test::event_matches(e, {{"event", "error"}})) << json::write(e);
    EXPECT_FALSE(test::event_matches(e, {{"event", "bye"}})) << "no goodbye: nobody stopped it";
    told |= test::event_matches(e, {{"event", "info"}}) && std::string_view(e.at("message").as_string()).find("expired") != std::string_view::npos;
  }
  EXPECT_TRUE(told) << r.out;

  // Its public URL is gone with it.
  test::Fetched after = Call("GET", agent.publicURL + "/v1/models", {{"Authorization", "Bearer " + agent.consumerToken}});
  EXPECT_EQ(after.status, 404) << after.body;
}

TEST_F(TunnelTest, ASecondProcessOfTheSameMachineReplacesTheFirst) {
  StartRelay();
  Agent& first = StartAgent({.name = "first", .machineID = "machine-7"});
  Agent& second = StartAgent({.name = "second", .machineID = "machine-7"});

  // The first is closed with 4409 and stops instead of fighting back.
  test::RunResult r = first.process->wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, HasSubstr("this machine connected from another harlune process"));

  test::Fetched got = Call("POST", second.publicURL + "/v1/chat/completions", Auth(), std::string(kSmallChat));
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(WaitEvents(*relay, {{"event", "request"}, {"machine", "second"}}));
  EXPECT_TRUE(EventsOf(*relay, {{"event", "request"}, {"machine", "first"}}).empty());
  // The second one stays.
  EXPECT_TRUE(second.process->out().find("another harlune process") == std::string::npos);
}

}  // namespace
}  // namespace harlune::e2e
