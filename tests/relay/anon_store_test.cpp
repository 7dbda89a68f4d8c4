// The pieces behind the relay's anonymous-session store: the in-memory store
// as the relay awaits it, what a fleet node remembers of the sessions it has
// seen, and which ids and tokens can be ones the relay made.
#include <gmock/gmock.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "relay/anon_record_cache.hpp"
#include "relay/anon_store.hpp"
#include "support/async_test.hpp"

namespace harlune::relay {
namespace {

using std::chrono::seconds;
using AnonStoreTime = std::chrono::system_clock::time_point;

const AnonStoreTime kAnonStoreEpoch = std::chrono::system_clock::from_time_t(1700000000);

// Makes a session without any store, for the tests that need just a record and its tokens. A
// failure is reported here and an empty session returned, so the caller needs no check of its own.
NewAnonSession anonStoreSession(AnonStoreTime now, seconds ttl) {
  auto made = MakeAnonSession("10.0.0.1", "", now, ttl);
  EXPECT_TRUE(made) << made.error().message();
  return made ? std::move(*made) : NewAnonSession{};
}

class MemoryAnonStoreTest : public ::testing::Test {
 protected:
  // Runs one store call on the loop to its end, so the tests can read as plain sequential code. A
  // call that does not finish becomes an ordinary error, which leaves a single result to check.
  template <class T>
  Result<T> Await(asio::awaitable<Result<T>> task) {
    auto got = harlune::test::run_async(io, std::move(task));
    if (!got) return fail(Error::make("did not finish"));
    return std::move(*got);
  }

  // Members are built in this order and destroyed in reverse: `root` needs the loop, and the store
  // needs `config` and the clock, so the store comes last.
  asio::io_context io;
  Context root = Context::root(io.get_executor());
  AnonStoreTime now = kAnonStoreEpoch;
  AnonymousConfig config{.Enabled = true, .TTL = seconds(100), .PerAddress = 1, .MaxSessions = 100};
  std::unique_ptr<AnonStore> store = NewMemoryAnonStore(config, [this] { return now; });
};

TEST_F(MemoryAnonStoreTest, ASessionIsFoundByIDAndTokenUntilItEndsAndItsAgentStaysKnownForTheGrace) {
  auto created = Await(store->Create(root, "10.0.0.1", ""));
  ASSERT_TRUE(created) << created.error().message();
  const std::string id = created->Record.ID;
  const std::string token = created->AgentToken;
  EXPECT_EQ(created->Record.ExpiresAt, now + seconds(100));
  // The record is compared with SecretOf(token) and not with the token text itself.
  EXPECT_TRUE(Same(created->Record.AgentToken, SecretOf(token)));
  EXPECT_EQ(store->Live(), 1u);

  // The same caller holds its share; the refusal is the rules' own.
  auto again = Await(store->Create(root, "10.0.0.1", ""));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().as<AnonLimitKind>()) << again.error().message();

  struct Moment {
    seconds at;
    std::size_t live;
    bool byID, byToken, expired, known;
  };
  // Times count from the start, not from the previous row. They must rise, because a session that
  // was forgotten does not come back when the clock is set to an earlier time.
  const std::vector<Moment> moments = {
      {seconds(99), 1, true, true, false, true},
      {seconds(100), 0, false, false, true, true},                    // ended: its agent is told so
      {seconds(101) + kAnonGrace, 0, false, false, false, false},     // forgotten
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE("at +" + std::to_string(m.at.count()) + " s");
    now = kAnonStoreEpoch + m.at;
    EXPECT_EQ(store->Live(), m.live);
    auto byID = Await(store->ByID(root, id));
    ASSERT_TRUE(byID);
    // There are two layers: the outer result says the call worked, the inner optional whether a
    // session was found. A miss is therefore no error.
    EXPECT_EQ(byID->has_value(), m.byID);
    if (*byID) {
      EXPECT_EQ((*byID)->ID, id);
    }
    auto match = Await(store->ByAgentToken(root, token));
    ASSERT_TRUE(match);
    EXPECT_EQ(match->Live.has_value(), m.byToken);
    EXPECT_EQ(match->Expired, m.expired);
    // Answered directly, without awaiting. It stays true after the end for as long as the grace
    // lasts, where the lookup above already gives no live session.
    EXPECT_EQ(store->KnowsAgentToken(token), m.known);
  }
  EXPECT_FALSE(store->KnowsAgentToken(created->ConsumerToken));
}

TEST_F(MemoryAnonStoreTest, TheFirstMachineToClaimASessionKeepsIt) {
  auto created = Await(store->Create(root, "10.0.0.1", ""));
  ASSERT_TRUE(created);
  const std::string id = created->Record.ID;
  auto first = Await(store->ClaimMachine(root, id, "m-1"));
  auto second = Await(store->ClaimMachine(root, id, "m-2"));
  auto again = Await(store->ClaimMachine(root, id, "m-1"));
  auto unknown = Await(store->ClaimMachine(root, "no-such-session", "m-1"));
  // A refused claim is still a successful call whose value is false, so the calls are checked
  // first and their answers after.
  ASSERT_TRUE(first && second && again && unknown);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_TRUE(*again);
  EXPECT_FALSE(*unknown);
  auto record = Await(store->ByID(root, id));
  ASSERT_TRUE(record && *record);
  // The refused claim by m-2 did not overwrite the first.
  EXPECT_EQ((*record)->MachineID, "m-1");

  // New settings hold for the next session.
  config.PerAddress = 2;
  store->Configure(config);
  // The first session is still live and counts, so this creation succeeds only because the new
  // limit of two is in force.
  EXPECT_TRUE(Await(store->Create(root, "10.0.0.1", "")));
}

class AnonRecordCacheTest : public ::testing::Test {
 protected:
  AnonRecordCache Make(std::size_t capacity) {
    // The callback notes each id the cache drops, so the tests can check what was forgotten and in
    // which order.
    return AnonRecordCache(capacity, [this](const std::string& id) { forgotten.push_back(id); });
  }
  std::vector<std::string> forgotten;
};

TEST_F(AnonRecordCacheTest, RecordsAreKeptUntilTheyEndAndTheSoonestToEndGoesFirst) {
  AnonRecordCache cache = Make(3);
  AnonStoreTime now = kAnonStoreEpoch;
  std::vector<NewAnonSession> s;
  // The ends are deliberately out of order: +30, +10, +20 and +40. Dropping the oldest entry would
  // remove s[0], while dropping the soonest to end removes s[1]. The fourth is held back until the
  // cache is full.
  for (int ttl : {30, 10, 20, 40}) s.push_back(anonStoreSession(now, seconds(ttl)));

  for (int i = 0; i < 3; ++i) cache.Put(s[i].Record, now);
  EXPECT_EQ(cache.Size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const AnonRecord* r = cache.ByID(s[i].Record.ID, now);
    ASSERT_NE(r, nullptr) << i;
    EXPECT_EQ(r->ID, s[i].Record.ID);
    EXPECT_TRUE(cache.HasAgentToken(SecretOf(s[i].AgentToken), now)) << i;
  }
  // A consumer token of a cached session does not count as its agent token, and s[3] has not been
  // put in yet.
  EXPECT_FALSE(cache.HasAgentToken(SecretOf(s[0].ConsumerToken), now));
  EXPECT_FALSE(cache.HasAgentToken(SecretOf(s[3].AgentToken), now));
  EXPECT_TRUE(forgotten.empty());

  // Full: the one that ends soonest (+10) makes room.
  cache.Put(s[3].Record, now);
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(cache.ByID(s[1].Record.ID, now), nullptr);
  EXPECT_FALSE(cache.HasAgentToken(SecretOf(s[1].AgentToken), now));
  // Dropping a record takes its token along and reports the id once.
  EXPECT_EQ(forgotten, std::vector<std::string>{s[1].Record.ID});

  // The same session again replaces its record and forgets nothing.
  AnonRecord claimed = s[0].Record;
  claimed.MachineID = "m-1";
  cache.Put(claimed, now);
  EXPECT_EQ(cache.Size(), 3u);
  ASSERT_NE(cache.ByID(s[0].Record.ID, now), nullptr);
  EXPECT_EQ(cache.ByID(s[0].Record.ID, now)->MachineID, "m-1");
  EXPECT_EQ(forgotten.size(), 1u);

  // At its end a record is gone, whichever way it is asked for.
  now += seconds(20);
  // It is now +20, exactly when s[2] ends, so the end itself already counts as over.
  EXPECT_FALSE(cache.HasAgentToken(SecretOf(s[2].AgentToken), now));
  EXPECT_EQ(cache.ByID(s[2].Record.ID, now), nullptr);
  EXPECT_EQ(forgotten.back(), s[2].Record.ID);
  // An ended session is not taken in.
  cache.Put(s[2].Record, now);
  EXPECT_EQ(cache.ByID(s[2].Record.ID, now), nullptr);

  // A lower capacity keeps those that end last.
  cache.SetCapacity(1, now);
  // s[0] ends at +30 and s[3] at +40, so s[3] is the one that stays.
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_NE(cache.ByID(s[3].Record.ID, now), nullptr);
  EXPECT_EQ(forgotten.back(), s[0].Record.ID);
  // The three are s[1] for lack of room, s[2] at its end and s[0] through the lower capacity. The
  // refused Put of s[2] added none.
  EXPECT_EQ(forgotten.size(), 3u);
}

// The shape is judged from the text alone, with no store to ask, so a well-formed id passes even
// if no session has it.
TEST(AnonShapes, OnlyWhatTheRelayMakesHasTheShapeOfAnIDOrAgentToken) {
  NewAnonSession made = anonStoreSession(kAnonStoreEpoch, seconds(60));
  const std::string id = made.Record.ID;
  const std::string token = made.AgentToken;
  EXPECT_TRUE(AnonIDShaped(id)) << id;
  EXPECT_TRUE(AnonAgentTokenShaped(token)) << token;

  struct Case {
    std::string text;
    bool id, token;
  };
  // Most cases change a real id or token in one place, so that a single rule decides each: length,
  // characters or prefix. A dash is allowed in an id, while a dot and a slash are not. The first
  // four characters of an agent token are its prefix hla_, which must be there and in lower case.
  const std::vector<Case> cases = {
      {"", false, false},
      {id.substr(1), false, false},
      {id + "A", false, false},
      {id.substr(0, id.size() - 1) + ".", false, false},
      {id.substr(0, id.size() - 1) + "/", false, false},
      {"AAAAAAAAAAAAAAA-", true, false},
      {made.ConsumerToken, false, false},
      {token.substr(4), false, false},
      {token.substr(0, token.size() - 1), false, false},
      {token + "A", false, false},
      {token.substr(0, token.size() - 1) + "=", false, false},
      {"HLA_" + token.substr(4), false, false},
  };
  for (const Case& c : cases) {
    // The quotes keep an empty text visible in a failure message.
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(AnonIDShaped(c.text), c.id);
    EXPECT_EQ(AnonAgentTokenShaped(c.text), c.token);
  }
}

}  // namespace
}  // namespace harlune::relay
