// The fleet's anonymous sessions against a real redis-server: two
// FleetAnonSessions on two links stand for two relay nodes. What one node
// creates the other finds; the limits per caller and on the whole relay
// hold across nodes, also when both create at the same moment; sessions end
// and are forgotten by the nodes' (fake) clock; a session's machine is
// whoever claims it first on any node; and Redis holds no plain token.
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/event.hpp"
#include "base/wait_group.hpp"
#include "redis/redis_link.hpp"
#include "redis/redis_reply.hpp"
#include "redis/redis_url.hpp"
#include "relay/caller_address.hpp"
#include "relay/fleet_anon_sessions.hpp"
#include "support/async_test.hpp"
#include "support/redis_server.hpp"

namespace harlune::relay {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using ::testing::HasSubstr;
using FleetAnonCreated = FleetAnonSessions::Created;

// A separate coroutine taking the pointer by value, so its frame keeps the event alive however
// long the callback that started it exists.
asio::awaitable<void> fleetAnonMarkUp(std::shared_ptr<Event> up) {
  up->set();
  co_return;
}

// Gives up at the first wait that ends without its event being set, as happens when the context is
// cancelled. The events are taken by value and so live as long as the coroutine.
asio::awaitable<bool> fleetAnonAllSet(std::vector<std::shared_ptr<Event>> events, Context ctx) {
  for (const auto& e : events) {
    bool set = co_await e->wait(ctx);
    if (!set) co_return false;
  }
  co_return true;
}

// An empty slot means the operation has not finished. The vector is shared because an operation
// may still be running when the waiting test gives up; it then writes into memory that still
// exists.
template <class T>
using Slots = std::shared_ptr<std::vector<std::optional<Result<T>>>>;

// Runs one task and files its result under a fixed slot, so the order of results does not depend
// on which task ends first. The hold is a parameter and lives in the coroutine's frame: it is
// released after the slot has been written, which lets the waiter read the slots once the group is
// done.
template <class T>
asio::awaitable<void> fleetAnonInto(asio::awaitable<Result<T>> task, Slots<T> out, std::size_t slot,
                                    [[maybe_unused]] WaitGroup::Hold hold) {
  auto got = co_await std::move(task);
  (*out)[slot] = std::move(got);
}

// Appends a reply's texts and numbers, nested ones included.
void fleetAnonAppend(std::string& out, const redis::RedisReply& reply) {
  // The line break after each value keeps neighbours from running together into text that a
  // substring search could match by accident.
  if (auto text = reply.text()) out.append(*text).append("\n");
  if (reply.Kind == redis::RedisReply::Type::Integer) out.append(std::to_string(reply.Integer)).append("\n");
  for (const auto& item : reply.Items) fleetAnonAppend(out, item);
}

// Every key in Redis and everything stored under it, one per line.
asio::awaitable<Result<std::string>> fleetAnonEverythingStored(redis::RedisLink& link, Context ctx) {
  // Lists the whole keyspace and not just the test's prefix; otherwise a key written outside the
  // prefix would go unnoticed.
  redis::Command listKeys{"KEYS", "*"};
  auto keys = co_await link.Run(ctx, std::move(listKeys));
  if (!keys) co_return fail(keys.error());
  std::string out;
  for (const auto& k : keys->Items) {
    std::string name(k.text().value_or(""));
    // The "key " mark lets a caller tell key names from stored values when it goes through the
    // lines.
    out += "key " + name + "\n";
    redis::Command askType{"TYPE", name};
    auto type = co_await link.Run(ctx, std::move(askType));
    if (!type) co_return fail(type.error());
    std::string_view kind = type->text().value_or("");
    // Redis refuses a read command that does not fit the key's type, so the type is asked first
    // and the command chosen from it.
    redis::Command read;
    if (kind == "hash") {
      read = {"HGETALL", name};
    } else if (kind == "zset") {
      // 0 to -1 covers the whole set, and WITHSCORES brings in the scores as well.
      read = {"ZRANGE", name, "0", "-1", "WITHSCORES"};
    } else if (kind == "string") {
      read = {"GET", name};
    } else {
      // An unexpected type is an error and not skipped, because a skipped key could hold a plain
      // token unseen. A key that expires between KEYS and TYPE ends up here too, with the type
      // "none".
      co_return fail(Error::make("unexpected key type " + std::string(kind) + " of " + name));
    }
    auto value = co_await link.Run(ctx, std::move(read));
    if (!value) co_return fail(value.error());
    fleetAnonAppend(out, *value);
  }
  co_return out;
}

// How a batch of creations went.
struct FleetAnonTally {
  int created = 0, limited = 0, full = 0, other = 0;

  // Each result lands in exactly one counter, so the four add up to the number of results. `other`
  // catches failures that are not refusals by a limit, such as a lost connection.
  static FleetAnonTally Of(const std::vector<Result<FleetAnonCreated>>& results) {
    FleetAnonTally t;
    for (const auto& r : results) {
      if (r) {
        ++t.created;
      } else if (r.error().as<AnonLimitKind>()) {
        ++t.limited;
      } else if (r.error().as<AnonFullKind>()) {
        ++t.full;
      } else {
        ++t.other;
      }
    }
    return t;
  }
};

// Both nodes run on one event loop and share the server, the key prefix and the clock; each has
// its own Redis link. Since a single thread runs everything, the tests can change `now` and
// `config` between operations without locking.
class FleetAnonSessionsTest : public ::testing::Test {
 protected:
  static constexpr int kNodes = 2;

  void SetUp() override {
    ASSERT_TRUE(server.Start());
    auto options = redis::ParseRedisURL(server.url());
    ASSERT_TRUE(options) << options.error().message();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Built from the running test's name, so the keys of different tests do not mix even on a
    // shared server.
    prefix = std::string("harlune-test:") + test->name() + ":";
    std::vector<std::shared_ptr<Event>> up;
    for (int i = 0; i < kNodes; ++i) {
      auto link = std::make_unique<redis::RedisLink>(io.get_executor(), redis::LinkOptions{.Server = *options});
      auto ready = std::make_shared<Event>(io.get_executor());
      // Registered before the link is started below, so the first connection cannot be missed.
      link->OnConnected([ready](Context) { return fleetAnonMarkUp(ready); });
      up.push_back(ready);
      // Keep runs in the background until `root` is cancelled, which TearDown does.
      asio::co_spawn(io, link->Keep(root), asio::detached);
      // The clock callback reads the fixture's `now` whenever it is called, so `now +=
      // seconds(10)` moves time for both nodes at once.
      auto sessions = std::make_unique<FleetAnonSessions>(
          *link, FleetAnonSettings{.KeyPrefix = prefix, .Anonymous = config}, [this] { return now; });
      // Moving the pointer leaves the link itself where it is, so the reference given to the
      // sessions above stays valid.
      links.push_back(std::move(link));
      nodes.push_back(std::move(sessions));
    }
    // Nothing spawned so far has run, because this call is the first to drive the loop. Waiting
    // for both links keeps the tests from starting on a link that is not up yet.
    auto allUp = test::run_async(io, fleetAnonAllSet(up, root));
    ASSERT_TRUE(allUp && *allUp) << "the links did not connect";
  }

  void TearDown() override {
    // Cancels first and then runs the loop, so the background coroutines can end while the links
    // and nodes they use still exist. Without the second step they would be torn down in mid-wait.
    root.cancel();
    ::harlune::test::run_until_idle(io);
  }

  FleetAnonSessions& node(int i) { return *nodes[i]; }

  // New settings on every node.
  void Configure() {
    // Called after a test has changed `config`, so that both nodes apply the same limits.
    for (auto& n : nodes) n->Configure(config);
  }

  // Runs one operation to its end.
  template <class T>
  Result<T> Await(asio::awaitable<Result<T>> task) {
    // The outer result tells whether the operation ended in time, the inner one what it returned.
    // Both are folded into one, with a text of its own for a hang.
    auto got = test::run_async(io, std::move(task));
    if (!got) return fail(Error::make("did not finish in time"));
    return std::move(*got);
  }

  // Starts every operation at once on the loop and waits for them all. What
  // the operations were given to look at must outlive this call.
  template <class T>
  std::vector<Result<T>> AtOnce(std::vector<asio::awaitable<Result<T>>> tasks) {
    auto out = std::make_shared<std::vector<std::optional<Result<T>>>>(tasks.size());
    // Each hold is taken before its task is spawned, so the group cannot count as finished while
    // tasks are still being added.
    auto group = std::make_shared<WaitGroup>(io.get_executor());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      asio::co_spawn(io, fleetAnonInto(std::move(tasks[i]), out, i, group->hold()), asio::detached);
    }
    // The spawned tasks begin to run here, on one thread, and interleave where they wait for
    // Redis. That is how requests from both nodes come to overlap.
    auto all = test::run_async(io, group->wait(root));
    EXPECT_TRUE(all && *all) << "not every operation finished";
    std::vector<Result<T>> results;
    // Goes by slot, so results[i] belongs to tasks[i]. An unfinished task still gets an entry,
    // which keeps the count equal to the number of tasks.
    for (auto& r : *out) {
      if (r) {
        results.push_back(std::move(*r));
      } else {
        results.push_back(fail(Error::make("did not finish")));
      }
    }
    return results;
  }

  Result<FleetAnonSessions::AgentTokenMatch> ByAgentToken(int n, const std::string& token) {
    return Await(node(n).ByAgentToken(root, token));
  }

  // Whether node `n` knows the token's session as live, as ended, or not at all.
  std::string TokenState(int n, const std::string& token) {
    auto match = ByAgentToken(n, token);
    if (!match) return "error: " + match.error().message();
    if (match->Live) return "live";
    return match->Expired ? "expired" : "unknown";
  }

  // Far from Redis's own clock on purpose: the nodes' clock alone decides
  // what is live, and the keys' lifetimes in Redis are relative to it.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1700000000);
  // One session per address is the starting point, so tests that need several from one caller
  // raise PerAddress first. The TTL of 100 seconds is behind the "+100" times in the tests.
  AnonymousConfig config{.Enabled = true, .TTL = seconds(100), .PerAddress = 1, .MaxSessions = 100};
  std::string prefix;

  // The order of these members matters, since they are destroyed from last to first: the nodes go
  // before the links they use, the links before the loop they run on, and the server last.
  test::RedisServer server;
  asio::io_context io;
  Context root = Context::root(io.get_executor());
  std::vector<std::unique_ptr<redis::RedisLink>> links;
  std::vector<std::unique_ptr<FleetAnonSessions>> nodes;
};

TEST_F(FleetAnonSessionsTest, ASessionMadeOnOneNodeIsKnownOnEvery) {
  auto made = Await(node(0).Create(root, "203.0.113.7:5123", "m-asked"));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->ConsumerToken.starts_with("hlc_"));
  EXPECT_TRUE(made->AgentToken.starts_with("hla_"));
  const AnonRecord& r = made->Record;
  // The port is dropped from the key; otherwise a caller could escape its limit by connecting from
  // another port.
  EXPECT_EQ(r.AddressKey, "203.0.113.7");
  EXPECT_EQ(r.MachineID, "m-asked");
  EXPECT_EQ(r.ExpiresAt, now + seconds(100));
  // The record does not hold the tokens as handed out, so they are compared through SecretOf.
  EXPECT_TRUE(Same(r.ConsumerToken, SecretOf(made->ConsumerToken)));
  EXPECT_TRUE(Same(r.AgentToken, SecretOf(made->AgentToken)));

  // Node 1 had no part in the creation and can know the session through Redis alone; node 0 must
  // give the same answers.
  for (int n = 0; n < kNodes; ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    auto byID = Await(node(n).ByID(root, r.ID));
    ASSERT_TRUE(byID) << byID.error().message();
    // The first check is for a call that worked, this one for a session that was found.
    ASSERT_TRUE(*byID);
    EXPECT_EQ((*byID)->ID, r.ID);
    EXPECT_EQ((*byID)->AddressKey, r.AddressKey);
    EXPECT_EQ((*byID)->MachineID, r.MachineID);
    EXPECT_EQ((*byID)->ExpiresAt, r.ExpiresAt);
    EXPECT_TRUE(Same((*byID)->ConsumerToken, SecretOf(made->ConsumerToken)));
    EXPECT_TRUE(Same((*byID)->AgentToken, SecretOf(made->AgentToken)));

    auto byToken = ByAgentToken(n, made->AgentToken);
    ASSERT_TRUE(byToken) << byToken.error().message();
    ASSERT_TRUE(byToken->Live);
    EXPECT_EQ(byToken->Live->ID, r.ID);
    EXPECT_FALSE(byToken->Expired);

    // A consumer token is no agent token; unknown ids and tokens find nothing.
    EXPECT_EQ(TokenState(n, made->ConsumerToken), "unknown");
    EXPECT_EQ(TokenState(n, "hla_unknown"), "unknown");
    auto unknown = Await(node(n).ByID(root, "no-such-session"));
    // An id that is not known is a successful call with an empty answer, not an error.
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
  }

  // Redis holds digests only, and only under this fleet's prefix.
  auto stored = Await(fleetAnonEverythingStored(*links[0], root));
  ASSERT_TRUE(stored) << stored.error().message();
  // Finding the digests proves that the dump really contains the session, which gives the two
  // negative checks below their meaning.
  EXPECT_THAT(*stored, HasSubstr(DigestHex(SecretOf(made->AgentToken))));
  EXPECT_THAT(*stored, HasSubstr(DigestHex(SecretOf(made->ConsumerToken))));
  EXPECT_THAT(*stored, ::testing::Not(HasSubstr(made->AgentToken)));
  EXPECT_THAT(*stored, ::testing::Not(HasSubstr(made->ConsumerToken)));
  std::istringstream lines(*stored);
  int keys = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("key ")) continue;
    ++keys;
    EXPECT_TRUE(line.starts_with("key " + prefix)) << line;
  }
  EXPECT_EQ(keys, 4) << *stored;  // the session, its index, the live set, its caller's set
}

TEST_F(FleetAnonSessionsTest, AMachineIDIsBoundedAsOnALoneRelay) {
  auto longest = Await(node(0).Create(root, "10.0.0.1", std::string(kMaxMachineIDBytes, 'm')));
  EXPECT_TRUE(longest) << longest.error().message();
  // One byte over the bound is refused. The address differs from the first one, because with one
  // session per address the caller's limit could otherwise be the reason.
  auto tooLong = Await(node(1).Create(root, "10.0.0.2", std::string(kMaxMachineIDBytes + 1, 'm')));
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().as<AnonBadRequestKind>());
  EXPECT_EQ(tooLong.error().message(), CheckAnonMachineID(std::string(kMaxMachineIDBytes + 1, 'm')).message());
  EXPECT_THAT(tooLong.error().message(), HasSubstr("128 bytes"));
}

TEST_F(FleetAnonSessionsTest, CallersAreCountedByAddressOrSlash64AcrossNodes) {
  struct Step {
    int node;
    std::string address;
    bool created;
  };
  const std::vector<Step> steps = {
      {0, "2001:db8:1:2::1", true},
      {1, "2001:db8:1:2::ffff", false},  // the same /64, on the other node
      {1, "[2001:db8:1:2::7]:443", false},
      {0, "2001:db8:1:3::1", true},  // the next /64
      {1, "198.51.100.9", true},
      {0, "::ffff:198.51.100.9", false},  // the same IPv4 address
      {0, "198.51.100.10", true},
  };
  // The steps build on each other: the clock stands still, so a session made in one step holds its
  // caller's place in all later ones.
  for (const Step& s : steps) {
    auto got = Await(node(s.node).Create(root, s.address, ""));
    EXPECT_EQ(bool(got), s.created) << s.address;
    if (got) {
      // Compared with the shared AddressKey function, so fleet sessions are filed under the same
      // key as that function gives.
      EXPECT_EQ(got->Record.AddressKey, AddressKey(s.address)) << s.address;
    } else {
      EXPECT_TRUE(got.error().as<AnonLimitKind>()) << s.address << ": " << got.error().message();
    }
  }
}

TEST_F(FleetAnonSessionsTest, EachCallerHoldsItsShareUntilSessionsEnd) {
  config.PerAddress = 2;
  Configure();
  ASSERT_TRUE(Await(node(0).Create(root, "10.0.0.1", "")));  // ends at +100
  now += seconds(50);
  ASSERT_TRUE(Await(node(1).Create(root, "10.0.0.1", "")));  // ends at +150
  now += seconds(10);
  // At +60 the caller's two sessions end at +100 and +150, so the wait is 100 - 60 = 40 seconds.
  // Both nodes must say so, although each created just one of them.
  for (int n = 0; n < kNodes; ++n) {
    auto refused = Await(node(n).Create(root, "10.0.0.1", ""));
    ASSERT_FALSE(refused);
    const auto* limit = refused.error().as<AnonLimitKind>();
    ASSERT_TRUE(limit) << refused.error().message();
    EXPECT_EQ(limit->RetryAfter, seconds(40));  // the oldest ends first
    EXPECT_FALSE(refused.error().as<AnonFullKind>());
    EXPECT_EQ(refused.error().message(), AnonLimitError(2, seconds(40)).message());
  }
  EXPECT_TRUE(Await(node(0).Create(root, "10.0.0.2", "")));  // another caller

  now += seconds(40);  // the first one ends: one place is free again
  ASSERT_TRUE(Await(node(1).Create(root, "10.0.0.1", "")));
  // The clock is at +100 and the caller holds the sessions ending at +150 and +200, so the next
  // place is free in 50 seconds.
  auto refused = Await(node(0).Create(root, "10.0.0.1", ""));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().as<AnonLimitKind>());
  EXPECT_EQ(refused.error().as<AnonLimitKind>()->RetryAfter, seconds(50));
}

TEST_F(FleetAnonSessionsTest, TheFleetHoldsAtMostMaxSessions) {
  // High enough that the caller's limit cannot be the reason for a refusal here; what is left to
  // hit is the cap on the whole fleet.
  config.PerAddress = 100;
  config.MaxSessions = 3;
  Configure();
  // Creates at +0, +10 and +20, alternating between nodes, so the sessions end at +100, +110 and
  // +120.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Await(node(i % kNodes).Create(root, "10.0.0." + std::to_string(i), "")));
    now += seconds(10);
  }
  // +30: the first ends at +100.
  auto full = Await(node(1).Create(root, "10.0.1.1", ""));
  ASSERT_FALSE(full);
  ASSERT_TRUE(full.error().as<AnonFullKind>()) << full.error().message();
  EXPECT_FALSE(full.error().as<AnonLimitKind>());
  // 100 - 30 = 70 seconds until the first session ends.
  EXPECT_EQ(full.error().as<AnonFullKind>()->RetryAfter, seconds(70));
  EXPECT_EQ(full.error().message(), AnonFullError(3, seconds(70)).message());

  // Less than a second before a place frees up, the caller is told one.
  now += seconds(69) + 700ms;
  full = Await(node(0).Create(root, "10.0.1.1", ""));
  ASSERT_FALSE(full);
  ASSERT_TRUE(full.error().as<AnonFullKind>());
  EXPECT_EQ(full.error().as<AnonFullKind>()->RetryAfter, seconds(1));

  // Exactly +100: a session counts as ended at its end time, not after it. The new one takes the
  // free place, so the next creation is refused again.
  now += 300ms;
  EXPECT_TRUE(Await(node(0).Create(root, "10.0.1.1", "")));
  EXPECT_FALSE(Await(node(1).Create(root, "10.0.1.2", "")));

  // A lower cap refuses new sessions until enough have ended; those live
  // keep their ends.
  config.MaxSessions = 1;
  Configure();
  auto lowered = Await(node(1).Create(root, "10.0.1.3", ""));
  ASSERT_FALSE(lowered);
  ASSERT_TRUE(lowered.error().as<AnonFullKind>());
  EXPECT_THAT(lowered.error().message(), HasSubstr("(1)"));
  // The clock is still at +100, and the wait is counted to the next end among the three live
  // sessions.
  EXPECT_EQ(lowered.error().as<AnonFullKind>()->RetryAfter, seconds(10));  // the second ends at +110
}

TEST_F(FleetAnonSessionsTest, LimitsHoldWhenNodesCreateAtOnce) {
  config.PerAddress = 2;
  config.MaxSessions = 5;
  Configure();
  // Eight requests of one caller, half on each node: two places.
  std::vector<asio::awaitable<Result<FleetAnonCreated>>> sameCaller;
  // The tasks are only created here; AtOnce starts them together. Creating and awaiting them one
  // by one would not test the race.
  for (int i = 0; i < 8; ++i) sameCaller.push_back(node(i % kNodes).Create(root, "10.0.0.1", ""));
  auto mine = FleetAnonTally::Of(AtOnce(std::move(sameCaller)));
  EXPECT_EQ(mine.created, 2);
  EXPECT_EQ(mine.limited, 6);
  // All refusals must come from the caller's limit: with two sessions live, the fleet's cap of
  // five is not reached.
  EXPECT_EQ(mine.other + mine.full, 0);

  // Twelve callers at once: three places are left in the fleet.
  std::vector<std::string> addresses;
  // Filled completely before the first task is made, because appending later could move strings
  // that waiting tasks still look at.
  for (int i = 0; i < 12; ++i) addresses.push_back("10.0.1." + std::to_string(i));
  std::vector<asio::awaitable<Result<FleetAnonCreated>>> manyCallers;
  for (int i = 0; i < 12; ++i) manyCallers.push_back(node(i % kNodes).Create(root, addresses[i], ""));
  auto all = FleetAnonTally::Of(AtOnce(std::move(manyCallers)));
  // Five places less the two taken above leave three, so nine of the twelve callers are refused.
  // They have different addresses, hence by the fleet's cap and not by their own limit.
  EXPECT_EQ(all.created, 3);
  EXPECT_EQ(all.full, 9);
  EXPECT_EQ(all.other + all.limited, 0);
}

TEST_F(FleetAnonSessionsTest, SessionsEndByTheClockAndAreRecognisedForTheGrace) {
  auto made = Await(node(0).Create(root, "10.0.0.1", ""));
  ASSERT_TRUE(made);
  const std::string id = made->Record.ID;
  const std::string token = made->AgentToken;
  // True if the call worked and found the session; a failed call also reads as not live, unlike in
  // liveCount, which reports it.
  auto liveOn = [&](int n) {
    auto got = Await(node(n).ByID(root, id));
    return got && *got;
  };
  auto liveCount = [&](int n) {
    auto got = Await(node(n).Live(root));
    EXPECT_TRUE(got) << got.error().message();
    // A fallback that no expected count equals, so a failed call cannot pass as a right answer.
    return got.value_or(999);
  };
  now += seconds(10);
  ASSERT_TRUE(Await(node(1).Create(root, "10.0.0.2", "")));  // ends at +110
  EXPECT_EQ(liveCount(0), 2u);

  // From +10 to +99, one second before the first session ends.
  now += seconds(89);
  EXPECT_TRUE(liveOn(1));
  EXPECT_EQ(TokenState(1, token), "live");
  // At +100 it ends on every node, and its caller's place is free again.
  now += seconds(1);
  for (int n = 0; n < kNodes; ++n) {
    EXPECT_FALSE(liveOn(n)) << "node " << n;
    EXPECT_EQ(TokenState(n, token), "expired") << "node " << n;
  }
  EXPECT_EQ(liveCount(0), 1u);
  EXPECT_TRUE(Await(node(1).Create(root, "10.0.0.1", "")));
  EXPECT_EQ(liveCount(1), 2u);

  // The grace runs from the session's end at +100, not from its creation. One second before it is
  // over the token is still recognised as ended; at the exact moment it is over, the token is
  // unknown.
  now += kAnonGrace - 1s;
  EXPECT_EQ(TokenState(0, token), "expired");
  now += 1s;
  EXPECT_EQ(TokenState(0, token), "unknown");
  EXPECT_EQ(TokenState(1, token), "unknown");
  EXPECT_FALSE(liveOn(0));
}

TEST_F(FleetAnonSessionsTest, EndedSessionsAreRememberedNoMoreThanMaxSessions) {
  config.TTL = seconds(1);
  config.PerAddress = 10;
  config.MaxSessions = 2;
  Configure();
  std::vector<std::string> tokens;
  // The sessions are made at +0, +2, +4 and +6 and end at +1, +3, +5 and +7. No two are live
  // together, so the cap of two does not refuse any of them.
  for (int i = 0; i < 4; ++i) {
    auto made = Await(node(i % kNodes).Create(root, "10.0.0.1", ""));
    ASSERT_TRUE(made) << made.error().message();
    tokens.push_back(made->AgentToken);
    now += seconds(2);  // each ends before the next is made
  }
  // Creating sweeps: four ended within the grace, the two most recent are
  // still recognised as ended, the older two are forgotten.
  ASSERT_TRUE(Await(node(0).Create(root, "10.0.0.2", "")));
  std::vector<std::string> states;
  // Asked on node 1, while node 0 made the session that triggered the sweep, so the forgetting
  // must have happened in Redis and not in one node's memory.
  for (const auto& token : tokens) states.push_back(TokenState(1, token));
  EXPECT_EQ(states, (std::vector<std::string>{"unknown", "unknown", "expired", "expired"}));
}

TEST_F(FleetAnonSessionsTest, ASessionServesTheMachineThatClaimsItFirst) {
  auto named = Await(node(0).Create(root, "10.0.0.1", "m-asked"));
  ASSERT_TRUE(named);
  const std::string namedID = named->Record.ID;
  // Being refused is a normal answer, false; an error fails the test instead of passing for a
  // refusal.
  auto claim = [&](int n, const std::string& id, const std::string& machine) {
    auto got = Await(node(n).ClaimMachine(root, id, machine));
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(false);
  };
  // The machine named at creation already owns the session, so another one is turned away, and its
  // attempt must not spoil the claim that follows.
  EXPECT_FALSE(claim(1, namedID, "m-other"));
  EXPECT_TRUE(claim(1, namedID, "m-asked"));

  auto open = Await(node(0).Create(root, "10.0.0.2", ""));
  ASSERT_TRUE(open);
  const std::string openID = open->Record.ID;
  // An empty or overlong id is refused without claiming anything, which the race below depends on:
  // the session has to be still open.
  EXPECT_FALSE(claim(0, openID, ""));
  EXPECT_FALSE(claim(0, openID, std::string(kMaxMachineIDBytes + 1, 'm')));

  // Two nodes claim at the same moment for different machines: one wins.
  const std::vector<std::string> machines = {"m-zero", "m-one"};
  std::vector<asio::awaitable<Result<bool>>> claims;
  for (int n = 0; n < kNodes; ++n) claims.push_back(node(n).ClaimMachine(root, openID, machines[n]));
  auto results = AtOnce(std::move(claims));
  ASSERT_EQ(results.size(), 2u);
  // Both claims must have succeeded as calls before their answers are read; losing is an answer of
  // false, not an error.
  ASSERT_TRUE(results[0] && results[1]);
  EXPECT_NE(*results[0], *results[1]) << "exactly one claim wins";
  // Which node wins is left open, since it depends on whose command Redis handles first. The
  // checks below work for either outcome.
  const int winner = *results[0] ? 0 : 1;
  const std::string& won = machines[winner];
  const std::string& lost = machines[1 - winner];

  for (int n = 0; n < kNodes; ++n) {
    // Claiming again with the same machine has to succeed, or a machine that lost its connection
    // could not come back to its own session.
    EXPECT_TRUE(claim(n, openID, won)) << "a reconnection, node " << n;
    EXPECT_FALSE(claim(n, openID, lost)) << "node " << n;
    auto record = Await(node(n).ByID(root, openID));
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->MachineID, won);
  }
  EXPECT_FALSE(claim(1, "no-such-session", "m-first"));
}

TEST_F(FleetAnonSessionsTest, WithoutRedisEveryOperationFailsAsUnavailable) {
  // Made while Redis still runs, so the lookups below use a real id and token, and their failure
  // cannot be explained by a session that was not there.
  auto made = Await(node(0).Create(root, "10.0.0.1", ""));
  ASSERT_TRUE(made);
  server.Stop();

  std::vector<Error> errors;
  auto created = Await(node(0).Create(root, "10.0.0.2", ""));
  // A success is recorded as an empty error, which the loop below then reports along with the
  // operation's number.
  errors.push_back(created ? Error{} : created.error());
  auto byID = Await(node(1).ByID(root, made->Record.ID));
  errors.push_back(byID ? Error{} : byID.error());
  auto byToken = ByAgentToken(0, made->AgentToken);
  errors.push_back(byToken ? Error{} : byToken.error());
  auto claimed = Await(node(1).ClaimMachine(root, made->Record.ID, "m-1"));
  errors.push_back(claimed ? Error{} : claimed.error());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    ASSERT_TRUE(errors[i]) << "operation " << i << " succeeded without Redis";
    EXPECT_TRUE(errors[i].as<redis::RedisUnavailableKind>()) << "operation " << i << ": " << errors[i].message();
    // An outage must not look like a reached limit, or the caller would be told to wait for a
    // place that may well be free.
    EXPECT_FALSE(errors[i].as<AnonLimitKind>() || errors[i].as<AnonFullKind>()) << "operation " << i;
  }
}

}  // namespace
}  // namespace harlune::relay
