// Callers that give up by the hundred in the middle of streamed answers:
// afterwards every stream is free on the relay and on the agent (a full set
// of concurrent requests is served), and the relay, the agent and the model
// server hold no more connections than before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/faults_fixture.hpp"
#include "support/fake_streaming_server.hpp"

namespace harlune::e2e {
namespace {

// Idle connections the agent keeps to one model server.
constexpr std::uint64_t kAgentIdlePool = 8;

TEST_F(FaultTest, AHundredCallersLeavingMidStreamLeaveNoStreamOrDescriptorTaken) {
  constexpr int kCallers = 100;
  relaySettings.maxStreams = kCallers;
  // All callers come from 127.0.0.1: more connections than a per-address cap
  // meant for the open internet allows.
  relaySettings.moreLimits["maxConnectionsPerAddress"] = 4 * kCallers;
  StartRelay();
  Agent& agent = StartAgent();
  AnswerStreamedChatsWithoutEnd();
  ASSERT_TRUE(WaitServed(agent));
  const std::uint64_t relayBefore = Descriptors(relay->pid());
  const std::uint64_t agentBefore = Descriptors(agent.process->pid());

  // Each caller takes the head and the first event, then hangs up.
  auto leave = [this, &agent]() -> asio::awaitable<std::string> {
    auto response = co_await client.send(root, Post(agent, "/v1/chat/completions", std::string(kStreamedChat)));
    if (!response) co_return "send: " + response.error().message();
    if (response->status() != 200) co_return "status " + std::to_string(response->status());
    auto piece = co_await response->read(root);
    if (!piece || piece->empty()) co_return std::string("no first event");
    response->close();
    co_return std::string("ok");
  };
  std::vector<asio::awaitable<std::string>> callers;
  for (int i = 0; i < kCallers; ++i) callers.push_back(leave());
  std::vector<std::string> results = RunAll(std::move(callers));
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(results[i], "ok") << "caller " << i;

  // Both sides let go of every stream, and the agent of every answer of the model server.
  EXPECT_TRUE(WaitEvents(*relay, {{"event", "request"}, {"note", "caller went away"}}, kCallers));
  EXPECT_TRUE(WaitEvents(*agent.process, {{"event", "request"}, {"status", "499"}}, kCallers)) << "the agent's streams";
  EXPECT_TRUE(WaitFor([&] { return openai.http().open_connections() <= kAgentIdlePool; },
                      "the agent to close its connections to the model server"))
      << openai.http().open_connections() << " stay open";
  EXPECT_TRUE(WaitDescriptorsAtMost(relay->pid(), relayBefore + kSlack)) << "the relay";
  EXPECT_TRUE(WaitDescriptorsAtMost(agent.process->pid(), agentBefore + kAgentIdlePool + kSlack)) << "the agent";

  // A full set of concurrent requests finds every stream free.
  auto small = [this, &agent]() -> asio::awaitable<std::string> {
    test::Fetched got = co_await test::fetch_all(client, root, Post(agent, "/v1/chat/completions", std::string(kSmallChat)));
    if (got.error) co_return got.error.message();
    co_return std::to_string(got.status) + " " + got.body;
  };
  std::vector<asio::awaitable<std::string>> full;
  for (int i = 0; i < kCallers; ++i) full.push_back(small());
  results = RunAll(std::move(full));
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(results[i], R"(200 {"served_by":"openai"})") << "request " << i;
}

}  // namespace
}  // namespace harlune::e2e
