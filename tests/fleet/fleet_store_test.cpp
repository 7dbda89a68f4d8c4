// The fleet store against a real Redis: entries round-trip whole, the plan's
// machine limit holds when nodes race, a machine that reconnects elsewhere
// replaces its old connection (and that node is told to close it), leases
// run out when nobody renews them, and nothing the store writes outlives its
// lease or comes back after a detach.
#include "fleet/fleet_fixture.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <memory>
#include <optional>

namespace harlune::relay {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Type = FleetEvent::Type;

// The tests hand this code and reason to Attach, and the replacement test expects both back
// unchanged in the Close event.
constexpr int kCloseReplaced = 4409;
const std::string kReasonReplaced = "replaced by a newer connection of this machine";

// Keeps the order of the store's answer, so ElementsAre on the result checks the order too.
std::vector<std::string> agentIDs(const std::vector<FleetMachine>& machines) {
  std::vector<std::string> ids;
  for (const auto& m : machines) ids.push_back(m.Entry.AgentID);
  return ids;
}

// Polls Machines(target) until it lists no machine, or the context ends.
asio::awaitable<Result<std::vector<FleetMachine>>> fleetMachinesOnceEmpty(Context ctx, FleetStore& store,
                                                                          std::string target) {
  for (;;) {
    auto list = co_await store.Machines(ctx, target);
    // A failed read ends the polling as well; the caller tells it from an empty list by checking
    // the result first.
    if (!list || list->empty()) co_return list;
    bool slept = co_await ctx.sleep(20ms);
    if (!slept) co_return fail(Error::make("the entries did not expire in time"));
  }
}

using FleetStoreTest = FleetTest;

// The agents attach in the order 3, 1, 2 and must be listed as 1, 2, 3, so the list follows the
// agent ids and not the time of attaching.
TEST_F(FleetStoreTest, AttachedEntriesReadBackWholeInAgentOrder) {
  FleetStore& a = node("node-a");
  const MachineEntry first = FullEntry("agent-3", "e/prod", "w/acme", "m3");
  // One with the changing fields still empty, as just after the hello.
  const MachineEntry second = [] {
    MachineEntry e = FullEntry("agent-1", "e/prod", "w/acme", "m1");
    e.Providers.clear();
    e.Metrics = {};
    e.Active = 0;
    e.Draining = false;
    return e;
  }();
  const MachineEntry third = FullEntry("agent-2", "e/prod", "w/acme", "m2");
  const MachineEntry elsewhere = FullEntry("agent-4", "e/beta", "w/acme", "m4");
  for (const auto* e : {&first, &second, &third, &elsewhere}) {
    // Four different machines enter the scope w/acme with a limit of 0, and each is admitted: 0
    // means no limit. The empty optional says that no older connection was replaced.
    auto replaced = run(a.Attach(root(), *e, 0, kCloseReplaced, kReasonReplaced));
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_FALSE(*replaced);
  }

  auto machines = run(a.Machines(root(), "e/prod"));
  ASSERT_TRUE(machines) << machines.error().message();
  // An ASSERT, because the indexes below need exactly three entries.
  ASSERT_THAT(agentIDs(*machines), ElementsAre("agent-1", "agent-2", "agent-3"));
  ExpectSameEntry((*machines)[0].Entry, second);
  ExpectSameEntry((*machines)[1].Entry, third);
  ExpectSameEntry((*machines)[2].Entry, first);
  for (const auto& m : *machines) EXPECT_EQ(m.NodeID, "node-a");

  auto one = run(a.Machine(root(), "agent-3"));
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(*one);
  ExpectSameEntry((*one)->Entry, first);
  EXPECT_EQ((*one)->NodeID, "node-a");

  // An unknown agent is a successful read with an empty optional, so callers must check both the
  // result and the value inside it.
  auto none = run(a.Machine(root(), "agent-9"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  // The entry is under the node's lease, and the other target's list is its own.
  auto pttl = command({"PTTL", key("agent", "agent-3")}).integer();
  ASSERT_TRUE(pttl);
  // PTTL answers -1 for a key without expiry and -2 for a missing key, so a positive value rules
  // out both. The upper bound is the ten-second default lease of node().
  EXPECT_GT(*pttl, 0);
  EXPECT_LE(*pttl, 10'000);
  auto beta = run(a.Machines(root(), "e/beta"));
  ASSERT_TRUE(beta) << beta.error().message();
  EXPECT_THAT(agentIDs(*beta), ElementsAre("agent-4"));
}

// Seen counts machine ids, not connections: a1 and a2 share m1 and a3 brings m2, which makes 2.
// The entry whose target starts with "a/" is not counted.
TEST_F(FleetStoreTest, SeenCountsEndpointMachinesOnceAndAnonymousOnesNot) {
  FleetStore& a = node("node-a");
  const MachineEntry entries[] = {
      FullEntry("a1", "e/prod", "w/acme", "m1"),
      FullEntry("a2", "e/prod", "w/acme", "m1"),  // the same machine again
      FullEntry("a3", "e/prod", "w/acme", "m2"),
      FullEntry("a4", "a/sess1", "a/sess1", "m9"),
  };
  for (const auto& e : entries) {
    auto attached = run(a.Attach(root(), e, 0, kCloseReplaced, kReasonReplaced));
    ASSERT_TRUE(attached) << attached.error().message();
  }
  auto prod = run(a.Seen(root(), "e/prod"));
  ASSERT_TRUE(prod) << prod.error().message();
  EXPECT_EQ(*prod, 2u);
  auto anon = run(a.Seen(root(), "a/sess1"));
  ASSERT_TRUE(anon) << anon.error().message();
  EXPECT_EQ(*anon, 0u);
  // The zero above could also come from an empty count; this shows that attaching to an "a/"
  // target creates no seen key at all.
  EXPECT_EQ(command({"EXISTS", key("seen", "a/sess1")}).integer(), 0);
}

// If the limit were checked in one step and the place taken in another, both nodes could find the
// scope empty and both get in. Twenty rounds give such a gap repeated chances to show.
TEST_F(FleetStoreTest, PlanLimitHoldsWhenTwoNodesAttachAtOnce) {
  FleetStore& a = node("node-a");
  FleetStore& b = node("node-b");
  using Outcome = Result<std::optional<FleetStore::Replaced>>;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Fresh names in each round, because the winner is never detached and would otherwise fill the
    // next round's single place.
    const std::string scope = "w/race" + std::to_string(round);
    const std::string target = "e/race" + std::to_string(round);
    const MachineEntry onA = FullEntry("a-" + std::to_string(round), target, scope, "machine-a");
    const MachineEntry onB = FullEntry("b-" + std::to_string(round), target, scope, "machine-b");

    // Both attaches go out on their own connections before either answer
    // is read.
    auto results = std::make_shared<std::vector<std::optional<Outcome>>>(2);
    asio::co_spawn(io_, a.Attach(root(), onA, 1, kCloseReplaced, kReasonReplaced),
                   [results](std::exception_ptr, Outcome r) { (*results)[0] = std::move(r); });
    asio::co_spawn(io_, b.Attach(root(), onB, 1, kCloseReplaced, kReasonReplaced),
                   [results](std::exception_ptr, Outcome r) { (*results)[1] = std::move(r); });
    // The context and the slots are passed as parameters because a coroutine keeps its parameters
    // in its own frame, while captures would live only as long as the lambda object.
    auto both = [](Context ctx, std::shared_ptr<std::vector<std::optional<Outcome>>> r) -> asio::awaitable<bool> {
      while (!(*r)[0] || !(*r)[1]) {
        bool slept = co_await ctx.sleep(1ms);
        if (!slept) co_return false;
      }
      co_return true;
    };
    auto done = test::run_async(io_, both(root().with_timeout(kLimit), results), kLimit);
    ASSERT_TRUE(done && *done);

    int won = 0;
    for (const auto& r : *results) {
      // r is an optional around a result. The wait above has filled the optional, so has_value()
      // here asks the inner result whether the attach succeeded.
      if (r->has_value()) {
        ++won;
        continue;
      }
      const auto* limit = r->error().as<FleetPlanLimitKind>();
      ASSERT_NE(limit, nullptr) << r->error().message();
      EXPECT_EQ(limit->Max, 1);
      EXPECT_THAT(r->error().message(), HasSubstr("plan limit reached"));
    }
    // Zero would mean that the two refused each other, and two that the limit was broken.
    EXPECT_EQ(won, 1);
    auto machines = run(a.Machines(root(), target));
    ASSERT_TRUE(machines) << machines.error().message();
    EXPECT_EQ(machines->size(), 1u);
    // The refused attach must leave nothing behind, neither a place in the target's list nor a
    // field in the scope's hash.
    EXPECT_EQ(command({"HLEN", key("scope", scope)}).integer(), 1);
  }
}

TEST_F(FleetStoreTest, SameMachineOnAnotherNodeReplacesTheFirstAndThatNodeIsToldToClose) {
  FleetStore& a = node("node-a");
  FleetStore& b = node("node-b");
  // Redis does not replay published messages to later subscribers, so the subscription has to be
  // open before the first attach for its Changed event to be seen.
  auto sub = subscribe();
  ASSERT_TRUE(sub);

  const MachineEntry first = FullEntry("a1", "e/prod", "w/acme", "m1");
  const MachineEntry second = FullEntry("a2", "e/prod", "w/acme", "m1");
  auto attached = run(a.Attach(root(), first, 1, kCloseReplaced, kReasonReplaced));
  ASSERT_TRUE(attached) << attached.error().message();
  EXPECT_FALSE(*attached);
  // At the plan's limit of one, the machine still takes its own place.
  auto replaced = run(b.Attach(root(), second, 1, kCloseReplaced, kReasonReplaced));
  ASSERT_TRUE(replaced) << replaced.error().message();
  ASSERT_TRUE(*replaced);
  EXPECT_EQ((*replaced)->AgentID, "a1");
  EXPECT_EQ((*replaced)->NodeID, "node-a");

  // Close is the last event of the exchange, so stopping there collects the whole sequence:
  // Changed for a1, Changed for a2, then Close for a1.
  auto events = eventsUntil(*sub, [](const FleetEvent& e) { return e.Kind == Type::Close; });
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].Kind, Type::Changed);
  EXPECT_EQ((*events)[0].AgentID, "a1");
  EXPECT_EQ((*events)[0].NodeID, "node-a");
  EXPECT_EQ((*events)[0].Target, "e/prod");
  EXPECT_EQ((*events)[1].Kind, Type::Changed);
  EXPECT_EQ((*events)[1].AgentID, "a2");
  EXPECT_EQ((*events)[1].NodeID, "node-b");
  const FleetEvent& close = (*events)[2];
  // The Close event carries the id and node of the replaced connection, not of the one that took
  // over, since node-a is the one that has to act on it.
  EXPECT_EQ(close.AgentID, "a1");
  EXPECT_EQ(close.NodeID, "node-a");
  EXPECT_EQ(close.Code, kCloseReplaced);
  EXPECT_EQ(close.Reason, kReasonReplaced);

  // The scope names the newer connection; the older one stays listed until
  // its node detaches it.
  EXPECT_EQ(command({"HGET", key("scope", "w/acme"), "m1"}).text(), "a2");
  auto machines = run(a.Machines(root(), "e/prod"));
  ASSERT_TRUE(machines) << machines.error().message();
  EXPECT_THAT(agentIDs(*machines), ElementsAre("a1", "a2"));

  // Attaching an agent again under its own id (after its entry was lost)
  // replaces nothing.
  auto again = run(b.Attach(root(), second, 1, kCloseReplaced, kReasonReplaced));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
}

// A late detach of the old connection must not free a place that the newer one holds. If Detach
// removed the field m1 without comparing agent ids, m3 could then enter although the limit is one
// and m1 is still connected.
TEST_F(FleetStoreTest, DetachClearsTheScopeSlotOnlyWhileItNamesThatAgent) {
  FleetStore& a = node("node-a");
  FleetStore& b = node("node-b");
  const MachineEntry old = FullEntry("a1", "e/prod", "w/acme", "m1");
  const MachineEntry newer = FullEntry("a2", "e/prod", "w/acme", "m1");
  const MachineEntry other = FullEntry("a3", "e/prod", "w/acme", "m3");
  ASSERT_TRUE(run(a.Attach(root(), old, 1, kCloseReplaced, kReasonReplaced)));
  ASSERT_TRUE(run(b.Attach(root(), newer, 1, kCloseReplaced, kReasonReplaced)));
  // Opened after both attaches, so their Changed and Close events do not arrive here and the wait
  // below sees what the detach publishes.
  auto sub = subscribe();
  ASSERT_TRUE(sub);

  // The replaced connection goes: its entry and list place go, the slot
  // (which names the newer one) stays.
  Error detached = run(a.Detach(root(), old));
  // An Error that tests true is a failure, so success is asserted with ASSERT_FALSE, the reverse
  // of the checks on a Result.
  ASSERT_FALSE(detached) << detached.message();
  auto gone = eventsUntil(*sub, [](const FleetEvent& e) { return e.Kind == Type::Gone; });
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(gone->back().AgentID, "a1");
  EXPECT_EQ(gone->back().NodeID, "node-a");
  EXPECT_EQ(gone->back().Target, "e/prod");
  EXPECT_EQ(command({"HGET", key("scope", "w/acme"), "m1"}).text(), "a2");
  EXPECT_EQ(command({"EXISTS", key("agent", "a1")}).integer(), 0);
  auto machines = run(a.Machines(root(), "e/prod"));
  ASSERT_TRUE(machines) << machines.error().message();
  EXPECT_THAT(agentIDs(*machines), ElementsAre("a2"));
  // So m1 still holds the plan's one place.
  auto refused = run(a.Attach(root(), other, 1, kCloseReplaced, kReasonReplaced));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().as<FleetPlanLimitKind>(), nullptr) << refused.error().message();
  EXPECT_THAT(refused.error().message(), StartsWith("fleet attach a3: "));

  // The current connection's detach frees the place.
  detached = run(b.Detach(root(), newer));
  ASSERT_FALSE(detached) << detached.message();
  EXPECT_EQ(command({"HEXISTS", key("scope", "w/acme"), "m1"}).integer(), 0);
  auto admitted = run(a.Attach(root(), other, 1, kCloseReplaced, kReasonReplaced));
  ASSERT_TRUE(admitted) << admitted.error().message();
}

// Nothing in this test calls Renew or Detach for a1, so the 200 ms lease running out is the one
// thing that can end its entry.
TEST_F(FleetStoreTest, UnrenewedLeaseRunsOutAndFreesThePlanPlace) {
  FleetStore& a = node("node-a", 200ms);
  const MachineEntry first = FullEntry("a1", "e/prod", "w/acme", "m1");
  const MachineEntry second = FullEntry("a2", "e/prod", "w/acme", "m2");
  ASSERT_TRUE(run(a.Attach(root(), first, 1, kCloseReplaced, kReasonReplaced)));
  // A lease, not a key without end (-1); -2 if it ran out already.
  auto pttl = command({"PTTL", key("agent", "a1")}).integer();
  ASSERT_TRUE(pttl);
  EXPECT_NE(*pttl, -1);
  EXPECT_LE(*pttl, 200);

  auto empty = run(fleetMachinesOnceEmpty(root().with_timeout(kLimit / 2), a, "e/prod"));
  ASSERT_TRUE(empty) << empty.error().message();
  // Expiry removes the agent's key but not its id from the target's set, as the set is a separate
  // key. The Machines() calls made while polling take the id out, so this check has to follow the
  // wait.
  EXPECT_EQ(command({"SISMEMBER", key("target", "e/prod"), "a1"}).integer(), 0) << "the reader prunes the list";
  auto machine = run(a.Machine(root(), "a1"));
  ASSERT_TRUE(machine) << machine.error().message();
  EXPECT_FALSE(*machine);

  // The expired machine no longer counts against the limit of one.
  auto admitted = run(a.Attach(root(), second, 1, kCloseReplaced, kReasonReplaced));
  ASSERT_TRUE(admitted) << admitted.error().message();
  EXPECT_FALSE(*admitted);
  // Nobody detached a1, yet its field is gone once a2 is in. Had the dead machine's field still
  // counted, the scope would have been full at one and a2 refused.
  EXPECT_EQ(command({"HEXISTS", key("scope", "w/acme"), "m1"}).integer(), 0);
}

TEST_F(FleetStoreTest, RenewExtendsLeasesAndNamesEntriesRedisLost) {
  FleetStore& a = node("node-a");
  const MachineEntry first = FullEntry("a1", "e/prod", "w/acme", "m1");
  const MachineEntry second = FullEntry("a2", "e/prod", "w/acme", "m2");
  ASSERT_TRUE(run(a.Attach(root(), first, 0, kCloseReplaced, kReasonReplaced)));
  ASSERT_TRUE(run(a.Attach(root(), second, 0, kCloseReplaced, kReasonReplaced)));

  // Leases close to their end are renewed to a whole lease.
  EXPECT_EQ(command({"PEXPIRE", key("agent", "a1"), "60000"}).integer(), 1);
  EXPECT_EQ(command({"PEXPIRE", key("agent", "a2"), "60000"}).integer(), 1);
  Error renewed = run(a.Renew(root(), {"a1", "a2"}));
  ASSERT_FALSE(renewed) << renewed.message();
  for (const char* id : {"a1", "a2"}) {
    auto pttl = command({"PTTL", key("agent", id)}).integer();
    ASSERT_TRUE(pttl);
    EXPECT_GT(*pttl, 0) << id;
    EXPECT_LE(*pttl, 10'000) << id;
  }
  // Renew also maintains the node's own key, which holds the URL other nodes look up, under a
  // lease of the same length.
  auto url = run(a.PeerURL(root(), "node-a"));
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, a.Settings().PeerURL);
  auto nodePttl = command({"PTTL", key("node", "node-a")}).integer();
  ASSERT_TRUE(nodePttl);
  EXPECT_GT(*nodePttl, 0);
  EXPECT_LE(*nodePttl, 10'000);

  // Redis loses everything: the node key is written back, the agents are
  // named for their owner to attach again, and nothing half is left.
  ASSERT_EQ(command({"FLUSHALL"}).text(), "OK");
  renewed = run(a.Renew(root(), {"a1", "a2"}));
  // Renew reports an error here and has still done part of its work: the node's key is back, as
  // the PeerURL check below shows. A caller must not take this error to mean that nothing was
  // written.
  ASSERT_TRUE(renewed);
  const auto* lost = renewed.as<FleetEntryLostKind>();
  ASSERT_NE(lost, nullptr) << renewed.message();
  EXPECT_THAT(lost->AgentIDs, ElementsAre("a1", "a2"));
  EXPECT_THAT(renewed.message(), StartsWith("fleet renew"));
  // Renew is given agent ids and not entries, so it cannot rebuild a lost entry; that takes
  // another Attach with the full MachineEntry.
  EXPECT_EQ(command({"EXISTS", key("agent", "a1")}).integer(), 0);
  url = run(a.PeerURL(root(), "node-a"));
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, a.Settings().PeerURL);

  auto back = run(a.Attach(root(), first, 0, kCloseReplaced, kReasonReplaced));
  ASSERT_TRUE(back) << back.error().message();
  // The flush also removed the scope's hash, so there is no earlier connection of m1 left to
  // replace.
  EXPECT_FALSE(*back);
  renewed = run(a.Renew(root(), {"a1"}));
  EXPECT_FALSE(renewed) << renewed.message();
}

TEST_F(FleetStoreTest, UpdateWritesTheChangingFieldsAndNeverResurrectsAnEntry) {
  FleetStore& a = node("node-a");
  const MachineEntry entry = FullEntry("a1", "e/prod", "w/acme", "m1");
  ASSERT_TRUE(run(a.Attach(root(), entry, 0, kCloseReplaced, kReasonReplaced)));
  // Subscribed after the attach, so the Changed event awaited below is the one from Update.
  auto sub = subscribe();
  ASSERT_TRUE(sub);

  MachineEntry changed = entry;
  changed.Providers = {protocol::Provider{"lmstudio", {"openai"}, "LM Studio", {{"phi-3", true}}}};
  changed.Metrics.CPUPercent = 99.5;
  changed.Metrics.Health = std::string(protocol::kHealthDraining);
  changed.Active = 7;
  changed.Draining = false;
  changed.MachineName = "renamed";  // not a changing field: stays as attached
  Error updated = run(a.Update(root(), changed));
  ASSERT_FALSE(updated) << updated.message();
  auto events = eventsUntil(*sub, [](const FleetEvent& e) { return e.Kind == Type::Changed; });
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_EQ(events->back().AgentID, "a1");

  auto machine = run(a.Machine(root(), "a1"));
  ASSERT_TRUE(machine) << machine.error().message();
  ASSERT_TRUE(*machine);
  // The expectation is the updated entry with its old name: Update must store the providers,
  // metrics, active count and draining flag, and ignore the new MachineName.
  MachineEntry want = changed;
  want.MachineName = entry.MachineName;
  ExpectSameEntry((*machine)->Entry, want);

  // Gone is gone: an update after the detach writes nothing.
  Error detached = run(a.Detach(root(), entry));
  ASSERT_FALSE(detached) << detached.message();
  updated = run(a.Update(root(), changed));
  // Redis creates a missing key when it is written to, so an update that did not check for the
  // entry first would bring a1 back after its detach. The store reports the agent as lost instead,
  // with the same error kind that Renew uses.
  ASSERT_TRUE(updated);
  const auto* lost = updated.as<FleetEntryLostKind>();
  ASSERT_NE(lost, nullptr) << updated.message();
  EXPECT_THAT(lost->AgentIDs, ElementsAre("a1"));
  EXPECT_EQ(command({"EXISTS", key("agent", "a1")}).integer(), 0);
  machine = run(a.Machine(root(), "a1"));
  ASSERT_TRUE(machine) << machine.error().message();
  EXPECT_FALSE(*machine);
}

TEST_F(FleetStoreTest, NodesLeaveAndCloseRequestsReachTheirNode) {
  FleetStore& a = node("node-a");
  FleetStore& b = node("node-b");
  // Renewing with an empty list is valid and registers the node alone. It gives Leave a node key
  // to remove, so the empty PeerURL at the end means something.
  ASSERT_FALSE(run(a.Renew(root(), {})));
  auto sub = subscribe();
  ASSERT_TRUE(sub);

  // No agent a1 is attached in this test, and the request is published all the same: RequestClose
  // passes on the node, agent, code and reason without needing an entry in Redis.
  Error asked = run(b.RequestClose(root(), "node-a", "a1", 4000, "agent revoked"));
  ASSERT_FALSE(asked) << asked.message();
  auto close = eventsUntil(*sub, [](const FleetEvent& e) { return e.Kind == Type::Close; });
  ASSERT_TRUE(close) << close.error().message();
  EXPECT_EQ(close->back().AgentID, "a1");
  EXPECT_EQ(close->back().NodeID, "node-a");
  EXPECT_EQ(close->back().Code, 4000);
  EXPECT_EQ(close->back().Reason, "agent revoked");

  Error left = run(a.Leave(root()));
  ASSERT_FALSE(left) << left.message();
  auto gone = eventsUntil(*sub, [](const FleetEvent& e) { return e.Kind == Type::NodeGone; });
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(gone->back().NodeID, "node-a");
  auto url = run(b.PeerURL(root(), "node-a"));
  ASSERT_TRUE(url) << url.error().message();
  // A node that has left is an empty optional in a successful result, not an error.
  EXPECT_FALSE(*url);
}

TEST_F(FleetStoreTest, RedisDownIsAnUnavailableErrorWithContext) {
  FleetStore& a = node("node-a");
  const MachineEntry entry = FullEntry("a1", "e/prod", "w/acme", "m1");
  // The node connected while the server was up, so this covers losing Redis under a working link,
  // not failing to reach it at the start.
  server_.Kill();
  auto attached = run(a.Attach(root(), entry, 0, kCloseReplaced, kReasonReplaced));
  ASSERT_FALSE(attached);
  // The kind must stay readable although the store puts its own "fleet attach a1: " in front of
  // the message, because callers decide by kind and not by text.
  EXPECT_NE(attached.error().as<redis::RedisUnavailableKind>(), nullptr) << attached.error().message();
  EXPECT_THAT(attached.error().message(), StartsWith("fleet attach a1: "));
  auto machines = run(a.Machines(root(), "e/prod"));
  ASSERT_FALSE(machines);
  EXPECT_NE(machines.error().as<redis::RedisUnavailableKind>(), nullptr) << machines.error().message();
  // This kind differs from the FleetEntryLostKind that Renew gives after a flush, so a caller can
  // tell an outage from entries that have to be attached again.
  Error renewed = run(a.Renew(root(), {"a1"}));
  EXPECT_NE(renewed.as<redis::RedisUnavailableKind>(), nullptr) << renewed.message();
}

}  // namespace
}  // namespace harlune::relay
