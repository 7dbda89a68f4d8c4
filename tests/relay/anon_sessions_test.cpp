// Anonymous sessions on their own: what a caller is counted by, the limits
// per caller and on the whole relay as sessions come and go, the one machine
// a session serves, and how many ended sessions are remembered.
#include <gmock/gmock.h>

#include "relay/anon_sessions.hpp"
#include "relay/caller_address.hpp"

namespace harlune::relay {
namespace {

using std::chrono::seconds;

// The key is what sessions are counted under. A host on an IPv6 network can usually pick any
// address in its /64, so counting single addresses would let it start afresh with each one.
TEST(AddressKey, IPv4ByAddressIPv6ByItsSlash64) {
  struct Case {
    std::string address;
    std::string key;
  };
  // Ports and brackets are dropped, and the first four groups of an IPv6 address make the key. An
  // IPv4-mapped address counts as the IPv4 one in either spelling: c633:6409 is the bytes 198, 51,
  // 100 and 9. Text that is no address is its own key, cut to kMaxAddressKeyBytes so that a long
  // one cannot make the table grow.
  const std::vector<Case> cases = {
      {"203.0.113.7", "203.0.113.7"},
      {"203.0.113.7:5123", "203.0.113.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::1]", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::1]:443", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"2001:DB8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"::ffff:198.51.100.9", "198.51.100.9"},
      {"::ffff:c633:6409", "198.51.100.9"},
      {"not an address", "not an address"},
      {"", ""},
      {std::string(100, 'x'), std::string(kMaxAddressKeyBytes, 'x')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddressKey(c.address), c.key) << c.address;
  }
}

class AnonSessionsTest : public ::testing::Test {
 protected:
  // The clock reads the fixture's `now`, so a test moves time by adding to it and never has to
  // wait. Tests that need other limits change `config` before they call this.
  AnonSessions Make() {
    return AnonSessions(config, [this] { return now; });
  }
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1700000000);
  // With one session per caller, a second one is refused at once. The total of 100 stays out of
  // the way unless a test lowers it.
  AnonymousConfig config{.Enabled = true, .TTL = seconds(100), .PerAddress = 1, .MaxSessions = 100};
};

TEST_F(AnonSessionsTest, CallersAreCountedByAddressOrSlash64) {
  auto sessions = Make();
  struct Step {
    std::string address;
    bool created;
  };
  // The order matters: time stands still, so each step meets the sessions made by the steps before
  // it.
  const std::vector<Step> steps = {
      {"2001:db8:1:2::1", true},
      {"2001:db8:1:2::ffff", false},  // the same /64
      {"2001:db8:1:3::1", true},      // the next /64
      {"198.51.100.9", true},
      {"::ffff:198.51.100.9", false},  // the same IPv4 address
      {"198.51.100.10", true},
  };
  for (const Step& s : steps) {
    auto got = sessions.Create(s.address, "");
    EXPECT_EQ(bool(got), s.created) << s.address;
    if (!got) {
      EXPECT_TRUE(got.error().as<AnonLimitKind>()) << s.address;
    }
  }
  // Four steps succeeded, so the refused ones left no session behind.
  EXPECT_EQ(sessions.Live(), 4u);
}

TEST_F(AnonSessionsTest, EachCallerHoldsItsShareUntilSessionsEnd) {
  config.PerAddress = 2;
  auto sessions = Make();
  ASSERT_TRUE(sessions.Create("10.0.0.1", ""));  // ends at +100
  now += seconds(50);
  ASSERT_TRUE(sessions.Create("10.0.0.1", ""));  // ends at +150
  now += seconds(10);
  auto refused = sessions.Create("10.0.0.1", "");
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().as<AnonLimitKind>());
  // It is now +60 and the first session ends at +100, which leaves 40 seconds.
  EXPECT_EQ(refused.error().as<AnonLimitKind>()->RetryAfter, seconds(40));  // the oldest ends first

  // A session has ended at the very second of its expiry: at +100 the first is no longer counted.
  now += seconds(40);  // the first one ends: one place is free again
  EXPECT_EQ(sessions.Live(), 1u);
  ASSERT_TRUE(sessions.Create("10.0.0.1", ""));
  refused = sessions.Create("10.0.0.1", "");
  ASSERT_FALSE(refused);
  // The two sessions held now end at +150 and +200, so at +100 the wait is 50 seconds.
  EXPECT_EQ(refused.error().as<AnonLimitKind>()->RetryAfter, seconds(50));

  // All of them ended: the caller starts over.
  now += seconds(500);
  EXPECT_EQ(sessions.Live(), 0u);
  EXPECT_TRUE(sessions.Create("10.0.0.1", ""));
  EXPECT_TRUE(sessions.Create("10.0.0.1", ""));
  EXPECT_FALSE(sessions.Create("10.0.0.1", ""));
}

TEST_F(AnonSessionsTest, TheRelayHoldsAtMostMaxSessions) {
  config.MaxSessions = 3;
  auto sessions = Make();
  for (int i = 0; i < 3; ++i) {
    // Each caller has its own address, so the limit per caller plays no part in the refusal below.
    ASSERT_TRUE(sessions.Create("10.0.0." + std::to_string(i), ""));
    now += seconds(10);
  }
  // +30: the first ends at +100.
  auto full = sessions.Create("10.0.1.1", "");
  ASSERT_FALSE(full);
  ASSERT_TRUE(full.error().as<AnonFullKind>());
  // The two refusals have separate kinds, so a caller at its own limit can be told apart from a
  // full relay.
  EXPECT_FALSE(full.error().as<AnonLimitKind>());
  EXPECT_EQ(full.error().as<AnonFullKind>()->RetryAfter, seconds(70));
  EXPECT_THAT(full.error().message(), ::testing::HasSubstr("anonymous sessions"));

  // Less than a second before a place frees up, the caller is told one.
  now += seconds(69) + std::chrono::milliseconds(700);
  // At +99.7 there are 0.3 seconds left, which are rounded up; rounding down would tell the caller
  // to retry at once.
  full = sessions.Create("10.0.1.1", "");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().as<AnonFullKind>()->RetryAfter, seconds(1));

  now += std::chrono::milliseconds(300);
  EXPECT_TRUE(sessions.Create("10.0.1.1", ""));
  // At +100 just one place came free, and the line above took it. The next session ends at +110.
  EXPECT_FALSE(sessions.Create("10.0.1.2", ""));
}

TEST_F(AnonSessionsTest, EveryAgentTokenFindsItsOwnSession) {
  // All fifty sessions come from one address, which the default of one per caller would refuse.
  config.PerAddress = 1000;
  auto sessions = Make();
  std::vector<std::pair<std::string, std::string>> made;  // agent token, id
  for (int i = 0; i < 50; ++i) {
    auto created = sessions.Create("10.0.0.1", "m" + std::to_string(i));
    ASSERT_TRUE(created);
    made.emplace_back(created->AgentToken, created->Record->ID);
    // A consumer token is no agent token.
    bool expired = true;
    // `expired` starts out true so that the check below proves the call resets it when nothing
    // matches.
    EXPECT_FALSE(sessions.ByAgentToken(created->ConsumerToken, expired));
    EXPECT_FALSE(expired);
  }
  // Looking the tokens up after all sessions exist shows that later ones did not disturb the
  // earlier ones.
  for (const auto& [token, id] : made) {
    bool expired = true;
    const AnonRecord* found = sessions.ByAgentToken(token, expired);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ID, id);
    EXPECT_FALSE(expired);
    // Both lookups must lead to the same stored record, not to two equal copies.
    EXPECT_EQ(sessions.ByID(id), found);
  }
  bool expired = true;
  EXPECT_FALSE(sessions.ByAgentToken("hla_unknown", expired));
  EXPECT_FALSE(expired);
}

TEST_F(AnonSessionsTest, ASessionServesOneMachine) {
  auto sessions = Make();
  EXPECT_TRUE(sessions.Create("10.0.0.1", std::string(kMaxMachineIDBytes, 'm')));
  auto tooLong = sessions.Create("10.0.0.2", std::string(kMaxMachineIDBytes + 1, 'm'));
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().as<AnonBadRequestKind>());
  EXPECT_THAT(tooLong.error().message(), ::testing::HasSubstr("128 bytes"));

  auto named = sessions.Create("10.0.0.3", "m-asked");
  ASSERT_TRUE(named);
  std::string namedID = named->Record->ID;
  EXPECT_EQ(named->Record->MachineID, "m-asked");
  // A refused claim changes nothing: the machine named at creation can still connect afterwards.
  EXPECT_FALSE(sessions.ClaimMachine(namedID, "m-other"));
  EXPECT_TRUE(sessions.ClaimMachine(namedID, "m-asked"));

  auto open = sessions.Create("10.0.0.4", "");
  ASSERT_TRUE(open);
  std::string openID = open->Record->ID;
  EXPECT_FALSE(sessions.ClaimMachine(openID, ""));
  // Neither refused claim binds the session, so m-first can still take it on the next line.
  EXPECT_FALSE(sessions.ClaimMachine(openID, std::string(kMaxMachineIDBytes + 1, 'm')));
  EXPECT_TRUE(sessions.ClaimMachine(openID, "m-first"));
  EXPECT_TRUE(sessions.ClaimMachine(openID, "m-first"));  // a reconnection
  EXPECT_FALSE(sessions.ClaimMachine(openID, "m-second"));
  EXPECT_EQ(sessions.ByID(openID)->MachineID, "m-first");
  EXPECT_FALSE(sessions.ClaimMachine("no-such-session", "m-first"));
}

TEST_F(AnonSessionsTest, EndedSessionsAreRememberedForTheGraceButNoMoreThanMaxSessions) {
  config.TTL = seconds(1);
  config.PerAddress = 10;
  // This limit also bounds how many ended sessions are remembered, not just how many are live.
  config.MaxSessions = 2;
  auto sessions = Make();
  std::vector<std::string> tokens;
  for (int i = 0; i < 4; ++i) {
    auto created = sessions.Create("10.0.0.1", "");
    ASSERT_TRUE(created);
    tokens.push_back(created->AgentToken);
    // With a lifetime of one second, the sessions end at +1, +3, +5 and +7. Never more than one is
    // live, so neither limit refuses a creation.
    now += seconds(2);  // each ends before the next is made
  }
  sessions.Sweep();
  // Four ended within the grace period; the two most recent are still
  // recognised as ended, the older two are forgotten.
  std::vector<bool> recognised;
  for (const auto& token : tokens) {
    bool expired = false;
    // An ended session is never handed out; `expired` alone tells a remembered token from a
    // forgotten one.
    EXPECT_FALSE(sessions.ByAgentToken(token, expired));
    recognised.push_back(expired);
  }
  EXPECT_EQ(recognised, (std::vector<bool>{false, false, true, true}));

  // The last session ended at +7 and the clock stood at +8, so this passes the grace period for
  // every one of them.
  now += kAnonGrace + seconds(1);
  sessions.Sweep();
  bool expired = true;
  EXPECT_FALSE(sessions.ByAgentToken(tokens[3], expired));
  EXPECT_FALSE(expired);
  EXPECT_EQ(sessions.Live(), 0u);
}

}  // namespace
}  // namespace harlune::relay
