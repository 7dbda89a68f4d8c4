// A fleet node's anonymous-session store against a real redis-server: what
// a node has seen it answers without Redis until the session ends, what it
// has not seen it cannot answer while Redis is away (AnonUnavailableKind),
// and its live count is read again in the background.
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fleet/fleet_fixture.hpp"
#include "relay/fleet_anon_store.hpp"

namespace harlune::relay {
namespace {

using namespace std::chrono_literals;

asio::awaitable<bool> fleetAnonStoreUntil(Context ctx, std::function<bool()> done) {
  while (!done()) {
    bool slept = co_await ctx.sleep(2ms);
    if (!slept) co_return false;
  }
  co_return true;
}

asio::awaitable<void> fleetAnonStoreRun(AnonStore& store, Context ctx, bool& ended) {
  co_await store.Run(ctx);
  ended = true;
}

class FleetAnonStoreTest : public FleetTest {
 protected:
  struct StoreNode {
    FleetStore* fleet = nullptr;
    std::unique_ptr<AnonStore> store;
  };

  StoreNode AnonNode(const std::string& id) {
    StoreNode n;
    n.fleet = &node(id);
    FleetAnonSettings settings{.KeyPrefix = prefix(), .Anonymous = config};
    FleetAnonStoreOptions options;
    options.Wait = 2s;
    options.LiveRefresh = 10ms;
    options.OnForgotten = [this, id](const std::string& session) { forgotten.push_back(id + " " + session); };
    n.store = NewFleetAnonStore(linkOf(*n.fleet), std::move(settings), [this] { return now; }, std::move(options));
    return n;
  }

  bool Until(std::function<bool()> done) {
    auto got = ::harlune::test::run_async(io_, fleetAnonStoreUntil(root().with_timeout(kLimit / 2), std::move(done)), kLimit);
    return got && *got;
  }

  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1700000000);
  AnonymousConfig config{.Enabled = true, .TTL = std::chrono::seconds(100), .PerAddress = 1, .MaxSessions = 100};
  std::vector<std::string> forgotten;
};

TEST_F(FleetAnonStoreTest, ANodeAnswersForTheSessionsItHasSeenWhileRedisIsAway) {
  StoreNode a = AnonNode("a");
  StoreNode b = AnonNode("b");
  // A counts the fleet's live sessions in the background.
  Context running = root().child();
  bool runEnded = false;
  asio::co_spawn(io_, fleetAnonStoreRun(*a.store, running, runEnded), asio::detached);

  auto mine = run(a.store->Create(root(), "10.0.0.1", ""));
  auto theirs = run(b.store->Create(root(), "10.0.0.2", ""));
  ASSERT_TRUE(mine) << mine.error().message();
  ASSERT_TRUE(theirs) << theirs.error().message();
  // The per-address limit is the fleet's.
  auto again = run(b.store->Create(root(), "10.0.0.1", ""));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().as<AnonLimitKind>()) << again.error().message();
  EXPECT_FALSE(again.error().as<AnonUnavailableKind>());

  // Each node knows the agent tokens of what it has seen, and no others.
  EXPECT_TRUE(a.store->KnowsAgentToken(mine->AgentToken));
  EXPECT_FALSE(a.store->KnowsAgentToken(theirs->AgentToken));
  EXPECT_FALSE(a.store->KnowsAgentToken(mine->ConsumerToken));
  auto found = run(b.store->ByID(root(), mine->Record.ID));
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE(Same((*found)->ConsumerToken, mine->Record.ConsumerToken));
  EXPECT_TRUE(b.store->KnowsAgentToken(mine->AgentToken));
  EXPECT_TRUE(Until([&] { return a.store->Live() == 2; })) << a.store->Live();

  server_.Stop();
  ASSERT_TRUE(Until([&] { return !linkOf(*a.fleet).Up(); }));

  // What A has seen it still answers.
  auto seen = run(a.store->ByID(root(), mine->Record.ID));
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_TRUE(*seen);
  EXPECT_EQ((*seen)->ID, mine->Record.ID);
  EXPECT_TRUE(a.store->KnowsAgentToken(mine->AgentToken));
  // What cannot be a session is not one, Redis or not.
  auto junk = run(a.store->ByID(root(), "not-a-session"));
  ASSERT_TRUE(junk) << junk.error().message();
  EXPECT_FALSE(*junk);
  auto workspaceToken = run(a.store->ByAgentToken(root(), "acme-agent-token-0123456789"));
  ASSERT_TRUE(workspaceToken) << workspaceToken.error().message();
  EXPECT_FALSE(workspaceToken->Live || workspaceToken->Expired);

  // Everything else needs Redis.
  std::vector<Error> errors;
  auto created = run(a.store->Create(root(), "10.0.0.3", ""));
  errors.push_back(created ? Error{} : created.error());
  auto unseen = run(a.store->ByID(root(), theirs->Record.ID));
  errors.push_back(unseen ? Error{} : unseen.error());
  auto byToken = run(a.store->ByAgentToken(root(), mine->AgentToken));
  errors.push_back(byToken ? Error{} : byToken.error());
  auto claimed = run(a.store->ClaimMachine(root(), mine->Record.ID, "m-1"));
  errors.push_back(claimed ? Error{} : claimed.error());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    ASSERT_TRUE(errors[i]) << "operation " << i << " succeeded without Redis";
    EXPECT_TRUE(errors[i].as<AnonUnavailableKind>()) << "operation " << i << ": " << errors[i].message();
  }
  // The count stands while Redis cannot tell.
  EXPECT_EQ(a.store->Live(), 2u);

  // At its end a session is forgotten, and A no longer answers for it.
  EXPECT_TRUE(forgotten.empty());
  now += config.TTL;
  EXPECT_FALSE(a.store->KnowsAgentToken(mine->AgentToken));
  EXPECT_EQ(forgotten, std::vector<std::string>{"a " + mine->Record.ID});
  auto ended = run(a.store->ByID(root(), mine->Record.ID));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().as<AnonUnavailableKind>()) << ended.error().message();

  running.cancel();
  EXPECT_TRUE(Until([&] { return runEnded; }));
}

}  // namespace
}  // namespace harlune::relay
