// The relay failing under its agents: killed in the middle of an answer and
// started again on the same port, frozen for longer than its heartbeat, and
// restarted under twenty machines of one workspace. Callers learn of the
// fault at once, and every agent comes back online by itself and serves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include <csignal>

#include "base/json.hpp"
#include "e2e/faults_fixture.hpp"
#include "protocol/tunnel_server.hpp"
#include "support/fake_streaming_server.hpp"

namespace harlune::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// How soon a caller must learn that the relay is gone.
constexpr Millis kRelayGoneShows = 10s;
// The agent's reconnect delays grow to 30 s; the relay is back within a
// second, so its first or second attempt finds it.
constexpr Millis kBackOnline = 35s;

TEST_F(FaultTest, ARelayKilledMidAnswerCutsTheCallerAndTheAgentComesBackWhenItReturns) {
  StartRelay();
  Agent& agent = StartAgent();
  AnswerStreamedChatsWithoutEnd();

  std::optional<net::HttpResponse> streaming;
  auto start = [&]() -> asio::awaitable<std::string> {
    auto response = co_await client.send(root, Post(agent, "/v1/chat/completions", std::string(kStreamedChat)));
    if (!response) co_return "send: " + response.error().message();
    if (response->status() != 200) co_return "status " + std::to_string(response->status());
    auto piece = co_await response->read(root);
    if (!piece || piece->empty()) co_return std::string("no first event");
    streaming.emplace(std::move(*response));
    co_return std::string("ok");
  };
  ASSERT_EQ(Run(start()), "ok");

  KillRelay();
  // The rest of the answer: an error, never a clean end.
  auto rest = [&]() -> asio::awaitable<std::string> {
    for (;;) {
      auto piece = co_await streaming->read(root);
      if (!piece) co_return std::string("cut");
      if (piece->empty()) co_return std::string("ended as if whole");
    }
  };
  EXPECT_EQ(Run(rest(), kRelayGoneShows), "cut");
  streaming.reset();

  // The agent lets go of the model server's answer and tries again until
  // the relay is back at the same address.
  ASSERT_TRUE(WaitEvents(*agent.process, {{"event", "state"}, {"state", "reconnecting"}}));
  auto received = openai.received("/v1/chat/completions");
  ASSERT_FALSE(received.empty());
  EXPECT_TRUE(openai.http().wait_connection_closed(received.back().connection, kStep))
      << "the agent kept the dead stream's answer open";
  StartRelay(relayPort);
  ASSERT_TRUE(test::wait_online(*agent.process, kBackOnline, 2)) << agent.process->out();
  ASSERT_TRUE(WaitModels(agent));
  EXPECT_TRUE(WaitServed(agent));
  EXPECT_EQ(agent.process->err(), "");
}

TEST_F(FaultTest, ARelayFrozenLongerThanItsHeartbeatServesAgainOnceResumed) {
  constexpr int kHeartbeatMs = 500;
  relaySettings.heartbeatIntervalMs = kHeartbeatMs;
  StartRelay();
  Agent& agent = StartAgent();
  ASSERT_TRUE(WaitServed(agent));

  // Frozen for several heartbeats: on waking, the relay has heard nothing
  // from the agent for that long, and the agent's pings went unanswered.
  // A caller arriving meanwhile waits for it.
  constexpr Millis kFrozen = 4 * Millis(kHeartbeatMs) + 1s;
  auto frozen = [&]() -> asio::awaitable<test::Fetched> {
    relay->signal(SIGSTOP);
    auto result = std::make_shared<std::optional<test::Fetched>>();
    asio::co_spawn(
        io,
        [](net::HttpClient& client, Context ctx, net::HttpRequest request,
           std::shared_ptr<std::optional<test::Fetched>> result) -> asio::awaitable<void> {
          result->emplace(co_await test::fetch_all(client, ctx, std::move(request)));
        }(client, root, Post(agent, "/v1/chat/completions", std::string(kSmallChat)), result),
        asio::detached);
    co_await root.sleep(kFrozen);
    relay->signal(SIGCONT);
    while (!*result && co_await root.sleep(20ms)) {
    }
    co_return result->value_or(test::Fetched{});
  };
  test::Fetched during = Run(frozen(), kFrozen + kStep);
  EXPECT_FALSE(during.error) << "the caller who came during the freeze: " << during.error.message();
  EXPECT_TRUE(during.status == 200 || during.status == 502 || during.status == 503)
      << during.status << " " << during.body;

  // Whether the relay dropped the agent on waking or not, the agent is
  // online in the end and its machine serves.
  EXPECT_TRUE(WaitServed(agent, kBackOnline));
  const std::size_t reconnects = EventsOf(*agent.process, {{"event", "state"}, {"state", "reconnecting"}}).size();
  EXPECT_TRUE(WaitEvents(*agent.process, {{"event", "online"}}, reconnects + 1, kBackOnline));
  EXPECT_EQ(agent.process->err(), "");
}

TEST_F(FaultTest, TwentyMachinesOfOneWorkspaceAllComeBackAfterARelayRestart) {
  constexpr int kMachines = 20;
  StartRelay();
  std::vector<Agent*> machines;
  for (int i = 0; i < kMachines; ++i) {
    machines.push_back(&LaunchAgent({.name = "box-" + std::to_string(i), .machineID = "machine-" + std::to_string(i)}));
  }
  for (Agent* m : machines) {
    auto up = test::wait_online(*m->process, kStep);
    ASSERT_TRUE(up) << m->process->out();
    m->publicURL = up->publicURL;
  }

  // How many machines the relay counts online for the workspace's endpoint.
  auto online = [&]() -> std::int64_t {
    test::Fetched got = Call("GET", relayURL + std::string(protocol::tunnel_server::kEndpointsPath),
                             {{std::string(protocol::tunnel_server::kHeaderToken), std::string(kAgentToken)}});
    auto parsed = json::parse(got.body);
    if (got.status != 200 || !parsed || !parsed->is_object()) return -1;
    const auto* list = parsed->as_object().if_contains("endpoints");
    if (!list || !list->is_array() || list->as_array().empty()) return -1;
    const auto& first = list->as_array().front().as_object();
    return first.at("machines").as_object().at("online").to_number<std::int64_t>();
  };
  ASSERT_TRUE(WaitFor([&] { return online() == kMachines; }, "all machines online before the restart"));

  KillRelay();
  StartRelay(relayPort);
  for (Agent* m : machines) {
    EXPECT_TRUE(test::wait_online(*m->process, kBackOnline, 2)) << m->process->out();
  }
  EXPECT_TRUE(WaitFor([&] { return online() == kMachines; }, "all machines online after the restart"))
      << "online: " << online();
  // None took another's place: the new relay closed no one, and each agent still runs.
  EXPECT_TRUE(WaitEvents(*relay, {{"event", "agent"}, {"state", "online"}}, kMachines));
  EXPECT_TRUE(EventsOf(*relay, {{"event", "agent"}, {"state", "offline"}}).empty()) << relay->out();
  for (Agent* m : machines) {
    EXPECT_THAT(m->process->out(), Not(HasSubstr("another harlune process")));
  }
  ASSERT_TRUE(WaitModels(*machines.front()));
  EXPECT_TRUE(WaitServed(*machines.front()));
}

}  // namespace
}  // namespace harlune::e2e
