// harlune-relay as a fleet, end to end: three nodes sharing their routing
// through Redis behind HAProxy, with real agents and callers. A caller
// reaches any agent through any node, streamed answers pass a node hop
// unbuffered, a machine and a plan limit are each one fleet-wide, a node
// that dies takes its agents out of the routing and they come back through
// another, and a Redis outage stops no traffic that stays on one node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fleet_e2e/fleet_cluster.hpp"
#include "support/fake_streaming_server.hpp"

namespace harlune::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What the agent says when the relay closes it with 4409, and only then.
constexpr std::string_view kReplacedText = "this machine connected from another harlune process";
// What the agent says when the relay refuses it for the plan's machine
// limit, as a 402 at the handshake or a 4402 close after its hello.
constexpr std::string_view kPlanLimitText = "plan limit reached";
constexpr std::size_t kStreamedEvents = 50;

const test::EventMatch kOnline{{"event", "online"}};
const test::EventMatch kAgentError{{"event", "error"}};

// Reads a streamed answer whose events the model server sends one at a
// time: event i + 1 is released only once the caller holds event i whole,
// so an answer held back anywhere on the way (a node, the hop between
// nodes, HAProxy) stalls here and fails instead of arriving late. "ok", or
// what went wrong.
asio::awaitable<std::string> fleetReadReleased(net::HttpClient& client, Context ctx, net::HttpRequest request,
                                               std::vector<std::string> wire, test::StreamGate gate) {
  auto response = co_await client.send(ctx, std::move(request));
  if (!response) co_return "send: " + response.error().message();
  if (response->status() != 200) co_return "status " + std::to_string(response->status());
  std::string body;
  std::string expected = wire.front();
  std::size_t held = 0;  // events the caller holds whole
  while (held < wire.size()) {
    auto piece = co_await response->read(ctx);
    if (!piece) co_return "read: " + piece.error().message() + " after " + std::to_string(held) + " event(s)";
    if (piece->empty()) co_return "the answer ended after " + std::to_string(held) + " event(s)";
    body.append(*piece);
    if (!expected.starts_with(body)) {
      co_return "event " + std::to_string(held) + " arrived changed, or before it was sent: " + body;
    }
    if (body.size() == expected.size()) {
      ++held;
      if (held < wire.size()) {
        expected += wire[held];
        gate.release();
      }
    }
  }
  auto end = co_await response->read(ctx);
  if (!end) co_return "read after the last event: " + end.error().message();
  if (!end->empty()) co_return "more after the last event: " + std::string(*end);
  co_return std::string("ok");
}

TEST_F(FleetTest, EveryNodeAndHaproxyReachEveryAgentAndStreamsPassUnbuffered) {
  // One agent placed on each node.
  std::vector<FleetAgent*> placed;
  for (std::size_t i = 0; i < kFleetNodes; ++i) {
    placed.push_back(&StartAgent({.name = "placed-" + std::to_string(i + 1), .server = nodes[i].url}));
  }
  // Each agent's announcement reaches every node.
  for (FleetAgent* agent : placed) {
    for (const std::string& way : Entrances()) ASSERT_TRUE(WaitServed(way, *agent)) << way;
  }
  // From then on every request is served, on the agent's own node and
  // forwarded from the others, and through HAProxy, which spreads callers
  // over all three.
  for (FleetAgent* agent : placed) {
    SCOPED_TRACE(agent->name);
    for (const Node& node : nodes) EXPECT_TRUE(Served(Chat(node.url, *agent), *agent)) << node.id;
    for (std::size_t i = 0; i < 2 * kFleetNodes; ++i) {
      EXPECT_TRUE(Served(Chat(haproxy.URL(), *agent), *agent)) << "HAProxy";
    }
  }

  // A streamed answer from the agent on node 1, taken on node 2 (one hop
  // between nodes) and through HAProxy.
  FleetAgent& streamer = *placed[0];
  std::vector<std::string> events, wire;
  for (std::size_t i = 0; i < kStreamedEvents; ++i) {
    events.push_back(R"({"piece":)" + std::to_string(i) + R"(,"text":"token )" + std::to_string(i) + R"("})");
    wire.push_back(test::sse_event(events.back()));
  }
  for (const std::string& way : {nodes[1].url, haproxy.URL()}) {
    SCOPED_TRACE(way);
    test::StreamGate gate;
    streamer.server->answer([events, gate](const test::RecordedRequest& r) -> std::optional<test::FakeReply> {
      if (r.method != "POST" || r.body.find("\"stream\":true") == std::string::npos) return std::nullopt;
      return test::sse_reply(events, &gate);
    });
    net::HttpRequest request = ChatRequest(way, streamer, true);
    EXPECT_EQ(Run(fleetReadReleased(client, root.with_timeout(kStep), std::move(request), wire, gate), kStep + kStep),
              "ok");
    gate.open();
  }
}

TEST_F(FleetTest, ASecondConnectionOfAMachineOnAnotherNodeClosesTheFirstWith4409) {
  // Two processes of one machine, serving the same model from servers of
  // their own, so that an answer tells which of them served it.
  FleetAgent& first =
      StartAgent({.name = "twin-first", .machineID = "machine-twin", .model = "twin-model", .server = nodes[0].url});
  for (const std::string& way : Entrances()) ASSERT_TRUE(WaitServed(way, first)) << way;

  FleetAgent& second =
      StartAgent({.name = "twin-second", .machineID = "machine-twin", .model = "twin-model", .server = nodes[1].url});
  // Node 1 closes the first with 4409 on node 2's word; the agent names
  // that code alone with this text, and stops rather than fight back.
  ASSERT_TRUE(first.process->wait_output(kReplacedText, kStep)) << first.process->err();
  test::RunResult r = first.process->wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;

  // Every way in now leads to the second, on the first's node as well.
  for (const std::string& way : Entrances()) EXPECT_TRUE(WaitServed(way, second)) << way;
  // The second stays: neither replaced in turn nor reconnected.
  EXPECT_EQ(CountEvents(*second.process, kOnline), 1u) << second.process->out();
  EXPECT_EQ(CountEvents(*second.process, kAgentError), 0u) << second.process->out();
  EXPECT_THAT(second.process->out(), Not(HasSubstr(kReplacedText)));
}

TEST_F(FleetTest, ThePlanLimitHoldsWhenTwoNodesAttachMachinesAtOnce) {
  // Workspace "solo" allows one machine online. Two machines start together
  // against two nodes, so that each node's own table is empty when its
  // machine arrives: only the fleet's shared check can refuse one.
  const std::string solo(kSoloWorkspace);
  FleetAgent& left = LaunchAgent({.name = "solo-left", .server = nodes[0].url, .workspace = solo});
  FleetAgent& right = LaunchAgent({.name = "solo-right", .server = nodes[1].url, .workspace = solo});

  // Each ends up online or refused; a machine over the limit must never
  // have been told it is online.
  auto settled = [&](FleetAgent& agent) {
    return agent.process->wait_until(
        [](std::string_view out, std::string_view) {
          for (const auto& e : test::json_events(out)) {
            if (test::event_matches(e, kOnline) || test::event_matches(e, kAgentError)) return true;
          }
          return false;
        },
        kStep, agent.name + " online or refused");
  };
  ASSERT_TRUE(settled(left));
  ASSERT_TRUE(settled(right));
  const bool leftOnline = CountEvents(*left.process, kOnline) > 0;
  const bool rightOnline = CountEvents(*right.process, kOnline) > 0;
  ASSERT_EQ(int(leftOnline) + int(rightOnline), 1)
      << "left: " << left.process->out() << "\nright: " << right.process->out();
  FleetAgent& winner = leftOnline ? left : right;
  FleetAgent& loser = leftOnline ? right : left;
  const std::size_t loserNode = leftOnline ? 1 : 0;

  // The loser is refused for the plan and stops; its node says why.
  auto refusedForThePlan = [&](FleetAgent& agent, std::size_t node) {
    SCOPED_TRACE(agent.name);
    test::RunResult run = agent.process->wait();
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(kPlanLimitText));
    EXPECT_EQ(CountEvents(*agent.process, kOnline), 0u) << run.out;
    const test::EventMatch refused{{"event", "agent"}, {"state", "refused"}, {"machine", agent.name}};
    ASSERT_TRUE(test::wait_events(*nodes[node].process, refused, 1, kStep));
    const std::string detail(test::events_of(*nodes[node].process, refused).front().at("detail").as_string());
    EXPECT_THAT(detail, HasSubstr("plan limit")) << nodes[node].id;
  };
  refusedForThePlan(loser, loserNode);

  // The winner serves through every way in.
  for (const std::string& way : Entrances()) EXPECT_TRUE(WaitServed(way, winner)) << way;

  // A third machine later, on the third node, which has never held a
  // machine of the workspace: refused too.
  FleetAgent& third = LaunchAgent({.name = "solo-third", .server = nodes[2].url, .workspace = solo});
  ASSERT_TRUE(settled(third));
  refusedForThePlan(third, 2);

  // The winner was never disturbed.
  EXPECT_EQ(CountEvents(*winner.process, kOnline), 1u) << winner.process->out();
  EXPECT_EQ(CountEvents(*winner.process, kAgentError), 0u) << winner.process->out();
  EXPECT_TRUE(Served(Chat(haproxy.URL(), winner), winner));
}

TEST_F(FleetTest, AKilledNodesAgentsLeaveTheRoutingAndReconnectThroughAnotherNode) {
  // "roamer" connects through HAProxy, as deployed agents do; "pinned"
  // connects to the node roamer landed on by its own address, so it has no
  // other node to go to once that one is gone.
  FleetAgent& roamer = StartAgent({.name = "roamer", .server = haproxy.URL()});
  std::optional<std::size_t> landed = WaitNodeOf(roamer, LiveNodes());
  ASSERT_TRUE(landed);
  FleetAgent& pinned = StartAgent({.name = "pinned", .server = nodes[*landed].url});
  for (const std::string& way : Entrances()) {
    ASSERT_TRUE(WaitServed(way, roamer)) << way;
    ASSERT_TRUE(WaitServed(way, pinned)) << way;
  }

  KillNode(*landed);
  const std::vector<std::size_t> survivors = LiveNodes();
  ASSERT_EQ(survivors.size(), kFleetNodes - 1);

  // Nobody renews pinned's lease now: within it (kFleetLease, waited for
  // far longer on a busy machine) the other nodes stop sending its callers
  // to the dead node and answer that nobody serves its model.
  for (const std::string& way : Entrances()) EXPECT_TRUE(WaitUnrouted(way, pinned)) << way;

  // roamer reconnects through HAProxy, which takes it to a live node, and
  // serves again from every way in.
  ASSERT_TRUE(test::wait_online(*roamer.process, kSpread, 2)) << roamer.process->out();
  EXPECT_TRUE(WaitNodeOf(roamer, survivors));
  for (const std::string& way : Entrances()) EXPECT_TRUE(WaitServed(way, roamer)) << way;
  EXPECT_EQ(CountEvents(*roamer.process, kAgentError), 0u) << roamer.process->out();
  // And pinned stays out: nothing of the dead node came back with roamer.
  for (const std::string& way : Entrances()) {
    test::Fetched got = Chat(way, pinned);
    EXPECT_TRUE(got.status == 404 || got.status == 503) << way << ": " << got.status << " " << got.body;
  }
}

TEST_F(FleetTest, LocalTrafficOutlivesARedisOutageAndTheFleetRebuildsAfterIt) {
  FleetAgent& one = StartAgent({.name = "local-1", .server = nodes[0].url});
  FleetAgent& two = StartAgent({.name = "local-2", .server = nodes[1].url});
  for (const std::string& way : Entrances()) {
    ASSERT_TRUE(WaitServed(way, one)) << way;
    ASSERT_TRUE(WaitServed(way, two)) << way;
  }

  redis.Stop();
  // Callers of an agent on the node they call never notice: not at once,
  // and not after the leases the nodes can no longer renew have run out
  // (hence calls for several of them).
  struct Local {
    const Node& node;
    FleetAgent& agent;
  };
  const Local locals[] = {{nodes[0], one}, {nodes[1], two}};
  const auto outageEnd = std::chrono::steady_clock::now() + 4 * kFleetLease;
  std::size_t calls = 0;
  while (std::chrono::steady_clock::now() < outageEnd) {
    for (const Local& local : locals) {
      ASSERT_TRUE(Served(Chat(local.node.url, local.agent), local.agent))
          << "call " << calls << " on " << local.node.id << " while Redis was down";
      ++calls;
    }
  }

  // Redis comes back empty; the live nodes write the fleet back, and
  // requests cross between nodes again.
  ASSERT_TRUE(redis.Start());
  for (const std::string& way : Entrances()) {
    EXPECT_TRUE(WaitServed(way, one)) << way;
    EXPECT_TRUE(WaitServed(way, two)) << way;
  }
  // Neither agent was dropped on the way.
  for (FleetAgent* agent : {&one, &two}) {
    EXPECT_EQ(CountEvents(*agent->process, kOnline), 1u) << agent->process->out();
  }
}

}  // namespace
}  // namespace harlune::e2e
