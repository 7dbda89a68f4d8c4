// One session against the fake tunnel server: hello and its ack, heartbeats,
// the server's messages, drains, expiry and the goodbye.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "metrics/collector.hpp"
#include "net/websocket.hpp"
#include "protocol/frame.hpp"
#include "protocol/host.hpp"
#include "protocol/time.hpp"
#include "support/temp_dir.hpp"
#include "tunnel_fixture.hpp"

namespace harlune::tunnel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The line the UI is expected to record when an anonymous session expires. It is built from the
// client's own message constant, so rewording that message does not break the tests that count
// this line.
const std::string kExpired = "info: " + std::string(kAnonExpiredMessage);

// Two sessions run one after the other on the same client, and the hello of each is read. What the
// client keeps between sessions therefore shows up in the second hello.
TEST_F(TunnelTest, HelloAnnouncesTheMachineAndMeasuresItsHardwareOnce) {
  auto first = start();
  ASSERT_TRUE(first->peer);
  // Taken with next rather than nextOf, so the test also fails if anything is sent ahead of the
  // hello.
  auto hello = next(*first->peer);
  ASSERT_TRUE(hello);
  const bj::object& h = hello->json;
  EXPECT_EQ(str(h, "type"), "hello");
  EXPECT_EQ(num(h, "protocolVersion"), 1);
  EXPECT_EQ(str(h, "machineId"), "m-1");
  EXPECT_EQ(str(h, "machineName"), "box");
  EXPECT_EQ(str(h, "cliVersion"), "1.2.3");
  EXPECT_EQ(str(h, "os"), protocol::kHostOS);
  EXPECT_EQ(str(h, "arch"), protocol::kHostArch);
  const bj::object& hw = h.at("hardware").as_object();
  // The number of cores depends on the machine running the test, so no more than a positive value
  // can be expected.
  EXPECT_GT(num(hw, "cpuCores"), 0);
  EXPECT_TRUE(hw.at("gpus").as_array().empty());  // no GPU tool on PATH, and [] rather than null
  stopRun(*first);
  ended(*first);

  // The machine is measured once per client: a collector that can no longer
  // read anything changes nothing in the next hello.
  loop.call([&] { client.Metrics->stats = metrics::SystemStats("/nonexistent-proc"); });
  auto second = start();
  ASSERT_TRUE(second->peer);
  auto again = next(*second->peer);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->json.at("hardware"), h.at("hardware"));
}

// Follows one session through two acks. The first brings the UI online and starts the providers
// and metrics messages. The second may change limits but must not start those tasks again or
// report online a second time.
TEST_F(TunnelTest, TheFirstAckStartsReportsAndARepeatedOneOnlyChangesLimits) {
  client.Cfg.Token = "tok";
  auto r = start();
  ASSERT_TRUE(r->peer);
  // A 20 ms interval lets the three samples below arrive quickly.
  handshake(*r->peer, {{"metricsIntervalMs", 20}, {"publicUrl", "https://pub.example/m-1"}});
  // Without a discovery manager the providers message is an empty list.
  auto providers = nextOf(*r->peer, "providers");
  ASSERT_TRUE(providers);
  EXPECT_EQ(providers->data, R"({"type":"providers","providers":[]})");
  // Metrics come right after the ack and then once per interval.
  for (int i = 0; i < 3; ++i) {
    auto metrics = nextOf(*r->peer, "metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(str(metrics->json, "health"), "healthy");
    EXPECT_EQ(num(metrics->json, "inFlight"), 0);
  }
  EXPECT_EQ(ui.count("state online"), 1u);
  auto online = ui.onlines();
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].PublicURL, "https://pub.example/m-1");
  // With a token in the configuration the session counts as not anonymous, and its chat link is
  // the plain address with no token or URL attached.
  EXPECT_FALSE(online[0].Anonymous);
  EXPECT_EQ(online[0].ChatURL, "https://app.example/chat");

  // The new interval is one hour. The ping sent right behind this ack is a marker: the loop below
  // reads everything up to its pong, so a second providers message caused by the ack would be seen
  // and counted on the way.
  ack(*r->peer, {{"metricsIntervalMs", 3600000}});
  r->peer->send_text(msg("ping", {{"ts", 5}}));
  int providersSeen = 0;
  for (;;) {
    auto got = next(*r->peer);
    ASSERT_TRUE(got);
    if (got->type() == "providers") ++providersSeen;
    if (got->type() == "pong") break;
  }
  EXPECT_EQ(providersSeen, 0) << "a second providers task started";
  EXPECT_EQ(ui.count("state online"), 1u);
  EXPECT_EQ(ui.count("online"), 1u);
  // The new interval applies after the wait in progress: at most one more
  // sample follows, then none for an hour.
  int late = 0;
  while (auto got = next(*r->peer, 300ms)) late += got->type() == "metrics";
  // One late sample is allowed because the 20 ms wait that was running when the ack arrived still
  // finishes with the old length. If the old interval stayed in force, about fifteen samples would
  // fit into 300 ms.
  EXPECT_LE(late, 1);
}

// Zero and negative ack values count as not given. The session must go on with the interval it was
// set up with instead of stopping its heartbeat or spinning without a pause.
TEST_F(TunnelTest, AckValuesThatAreNotPositiveKeepTheSessionsOwn) {
  client.timing.heartbeat = 30ms;
  auto r = start();
  ASSERT_TRUE(r->peer);
  handshake(*r->peer, {{"heartbeatIntervalMs", 0}, {"metricsIntervalMs", -5}, {"maxStreams", -1}});
  // The 30 ms heartbeat goes on.
  EXPECT_TRUE(r->peer->wait_pings(3));
  // A positive interval takes over after the wait in progress.
  ack(*r->peer, {{"heartbeatIntervalMs", 3600000}});
  // The pong to this ping shows that the ack before it has been read, so the ping count is taken
  // after the new interval became known.
  r->peer->send_text(msg("ping"));
  ASSERT_TRUE(nextOf(*r->peer, "pong"));
  // The loop ends once 300 ms pass without a message. At the old 30 ms pace about ten more
  // heartbeats would be counted in that time; one is allowed for the wait already in progress.
  const auto before = r->peer->pings_received();
  while (next(*r->peer, 300ms)) {
  }
  EXPECT_LE(r->peer->pings_received(), before + 1);
}

// No ack is sent in this test, so it also shows that pings are answered before the session is
// accepted.
TEST_F(TunnelTest, PingsAreAnsweredWithTheirTimestamp) {
  auto r = start();
  ASSERT_TRUE(r->peer);
  ASSERT_TRUE(nextOf(*r->peer, "hello"));
  // The last timestamp is 2^53 + 1, the first whole number a double cannot hold. Passed through a
  // double it would come back as 9007199254740992, so the case shows that the value stays an
  // integer all the way.
  struct Case {
    std::string ping;
    std::int64_t ts;
  } cases[] = {
      {msg("ping", {{"ts", 42}}), 42},
      {msg("ping"), 0},
      {msg("ping", {{"ts", "soon"}}), 0},  // unreadable: 0
      {msg("ping", {{"ts", 9007199254740993LL}}), 9007199254740993LL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ping);
    r->peer->send_text(c.ping);
    auto pong = nextOf(*r->peer, "pong");
    ASSERT_TRUE(pong);
    EXPECT_EQ(num(pong->json, "ts"), c.ts);
  }
}

TEST_F(TunnelTest, MalformedUnknownAndUnreadableMessagesLeaveTheConnectionUp) {
  auto r = start();
  ASSERT_TRUE(r->peer);
  handshake(*r->peer);
  // Four texts, four warnings: invalid JSON, an array instead of an object, an empty type and a
  // missing type. The count of 4 further down also shows that messages with a known type but
  // unreadable members are not reported as malformed.
  for (std::string bad : {"not json", "[1,2]", R"({"type":""})", R"({"kind":"ping"})"}) r->peer->send_text(bad);
  r->peer->send_text(msg("mystery"));                              // unknown: silent unless verbose
  r->peer->send_text(msg("hello_ack", {{"maxStreams", "many"}}));  // unreadable: ignored
  r->peer->send_text(msg("error", {{"streamId", "x"}}));
  r->peer->send_text(msg("cancel", {{"streamId", -1}}));
  r->peer->send_text(msg("req_end", {{"streamId", 1.5}}));
  r->peer->send_text(msg("req_start", {{"streamId", "one"}}));  // warned, no reply
  r->peer->send_text(msg("pong", {{"ts", 1}}));
  r->peer->send_text(msg("error", {{"message", "maintenance at noon"}}));
  // Sent last as a marker. Its pong proves that the connection still works and that the messages
  // before it have been read, so the UI lines can then be counted.
  r->peer->send_text(msg("ping", {{"ts", 7}}));
  auto pong = nextOf(*r->peer, "pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(num(pong->json, "ts"), 7);

  EXPECT_EQ(ui.count("warn: ignoring malformed message from server"), 4u);
  EXPECT_TRUE(ui.wait_line("warn: server: maintenance at noon"));
  auto lines = ui.lines();
  // Matched by prefix because the rest of the line is the decoder's own wording.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("warn: bad req_start: "); }),
            1);
  EXPECT_EQ(ui.count("info: ignoring unknown message type mystery"), 0u);
  EXPECT_EQ(ui.count("online"), 1u);
  EXPECT_TRUE(stillRunning(*r, 0ms));

  // Changed through the loop and not directly, because a session is running and may be reading the
  // configuration at the same time.
  loop.call([&] { client.Cfg.Verbose = true; });
  r->peer->send_text(msg("mystery"));
  EXPECT_TRUE(ui.wait_line("info: ignoring unknown message type mystery"));
}

// An ack that cannot be read must not stop the watchdog, otherwise a session could wait forever
// without being accepted. The accepted flag stays false, unlike in sessions that end after a
// proper handshake.
TEST_F(TunnelTest, WithoutAnAckTheWatchdogEndsTheSession) {
  client.timing.ackTimeout = 100ms;
  auto r = start();
  ASSERT_TRUE(r->peer);
  r->peer->send_text(msg("hello_ack", {{"maxStreams", "many"}}));  // unreadable: does not count
  Error err = ended(*r);
  EXPECT_EQ(err.message(), "timed out waiting for hello_ack");
  EXPECT_FALSE(r->accepted);
  auto how = r->peer->wait_closed();
  ASSERT_TRUE(how);
  EXPECT_EQ(how->code, 1006);  // dropped, no goodbye
  EXPECT_EQ(ui.count("online"), 0u);
}

// No ack is sent here either, so the heartbeat has to run from the start. Its failure, due after
// roughly 20 + 100 ms, must come before the ack watchdog, whose limit is left at the fixture's
// value.
TEST_F(TunnelTest, APingWithoutItsPongEndsTheSession) {
  FakeTunnelServer::Options options;
  options.readOnAccept = false;  // pings go unanswered
  FakeTunnelServer deaf(options);
  client.timing.heartbeat = 20ms;
  client.timing.pongWait = 100ms;
  auto r = start(deaf);
  ASSERT_TRUE(r->peer);
  Error err = ended(*r);
  EXPECT_THAT(err.message(), StartsWith("heartbeat failed (connection lost): "));
  // The timeout must still be recognisable inside the error that wraps it with the heartbeat text.
  EXPECT_TRUE(is_timeout(err));
}

TEST_F(TunnelTest, ADrainWithNothingInFlightSaysByeAtOnce) {
  auto r = start();
  ASSERT_TRUE(r->peer);
  handshake(*r->peer);
  r->peer->send_text(msg("drain"));
  auto bye = nextOf(*r->peer, "bye");
  ASSERT_TRUE(bye);
  // Compared as text, which fixes the order of the members as well as their values.
  EXPECT_EQ(bye->data, R"({"type":"bye","reason":"drained"})");
  Error err = ended(*r);
  EXPECT_TRUE(err.is(errDrainedByServer())) << err.message();
  EXPECT_TRUE(r->accepted);
  EXPECT_EQ(ui.count("state draining: server asked to finish in-flight requests"), 1u);
  // The draining flag belongs to the session and is down again once that session has ended.
  EXPECT_FALSE(draining());
}

// Gives the client an anonymous session and a state file on disk. The session is set directly on
// the client, so the file's content does not matter here; the tests look at whether the file still
// exists after an expiry.
class ExpiryTest : public TunnelTest {
 protected:
  ExpiryTest() {
    statePath = dir.file("anon-session.json");
    std::ofstream(statePath) << "{}";
    client.StatePath = statePath;
    AnonSession anon;
    anon.PublicURL = "https://anon.example/s1";
    anon.AgentToken = "agent-tok";
    // The space is deliberate test data: it has to come out as a plus sign in the chat link.
    anon.ConsumerToken = "consumer tok";
    client.anon = anon;
  }
  harlune::test::TempDir dir;
  std::string statePath;
};

// The server ends the anonymous session with an expire message. The client removes the state file,
// tells the user once and returns the error that stands for expiry.
TEST_F(ExpiryTest, ExpireFromTheServerEndsTheRunQuietly) {
  auto r = start();
  ASSERT_TRUE(r->peer);
  handshake(*r->peer);
  r->peer->send_text(msg("expire"));
  Error err = ended(*r);
  EXPECT_TRUE(err.is(errSessionExpired())) << err.message();
  EXPECT_FALSE(std::filesystem::exists(statePath));
  EXPECT_EQ(ui.count(kExpired), 1u);
  // No goodbye: the connection is just dropped.
  while (auto got = next(*r->peer, 200ms)) EXPECT_NE(got->type(), "bye");
  auto how = r->peer->wait_closed();
  ASSERT_TRUE(how);
  EXPECT_EQ(how->code, 1006);
}

TEST_F(ExpiryTest, TheCutOffEndsTheSessionWithoutBye) {
  // The argument is the moment the session has to end. The server sends no expire message in this
  // test, so the client's own clock must bring about the same result.
  auto r = start(std::chrono::system_clock::now() + 300ms);
  ASSERT_TRUE(r->peer);
  handshake(*r->peer);
  Error err = ended(*r);
  EXPECT_TRUE(err.is(errSessionExpired())) << err.message();
  EXPECT_FALSE(std::filesystem::exists(statePath));
  EXPECT_EQ(ui.count(kExpired), 1u);
  while (auto got = next(*r->peer, 200ms)) EXPECT_NE(got->type(), "bye");
}

// Two sessions on one client: the first ack reports the consumer token and the resumed flag, the
// second must report neither. The expiry is remembered, although the second ack does not mention
// it.
TEST_F(ExpiryTest, TheAckAnnouncesTheConsumerTokenOnceWithItsChatLink) {
  auto expires = protocol::ParseRFC3339("2030-01-02T03:04:05Z");
  ASSERT_TRUE(expires);
  loop.call([&] { client.anonResumed = true; });
  auto r = start();
  ASSERT_TRUE(r->peer);
  handshake(*r->peer, {{"expiresAt", "2030-01-02T03:04:05Z"}});
  auto first = ui.onlines().at(0);
  EXPECT_TRUE(first.Anonymous);
  EXPECT_EQ(first.PublicURL, "https://anon.example/s1");  // the ack named none
  EXPECT_EQ(first.ConsumerToken, "consumer tok");
  EXPECT_TRUE(first.Resumed);
  EXPECT_EQ(first.ExpiresAt, *expires->At);
  // URL and token follow the #, so a browser keeps them to itself when it requests the page. Both
  // are escaped: ":" becomes %3A, "/" becomes %2F and the space in the token a plus sign.
  EXPECT_EQ(first.ChatURL, "https://app.example/chat#url=https%3A%2F%2Fanon.example%2Fs1&token=consumer+tok");
  stopRun(*r);
  ended(*r);

  auto again = start();
  ASSERT_TRUE(again->peer);
  handshake(*again->peer, {{"publicUrl", "https://pub.example/x"}});
  auto second = ui.onlines().at(1);
  EXPECT_EQ(second.PublicURL, "https://pub.example/x");
  EXPECT_EQ(second.ConsumerToken, "");  // shown once per session
  EXPECT_FALSE(second.Resumed);
  // Without a consumer token to hand out there is no chat link either.
  EXPECT_EQ(second.ChatURL, "");
  EXPECT_EQ(second.ExpiresAt, *expires->At);  // the expiry the first ack gave
}

// The ack names no public URL, so the report takes it from the endpoint. The slug serves both as
// the endpoint's name in the report and as the query of the chat link.
TEST_F(TunnelTest, TheEndpointBeingServedNamesTheOnlineReport) {
  endpoints::Endpoint ep;
  ep.Slug = "team-a";
  ep.Name = "Team A";
  ep.URL = "https://team-a.example";
  client.ep = ep;
  client.Cfg.Token = "tok";
  auto r = start();
  ASSERT_TRUE(r->peer);
  handshake(*r->peer);
  auto info = ui.onlines().at(0);
  EXPECT_EQ(info.Endpoint, "team-a");
  EXPECT_EQ(info.EndpointName, "Team A");
  EXPECT_EQ(info.PublicURL, "https://team-a.example");
  EXPECT_FALSE(info.Anonymous);
  EXPECT_EQ(info.ChatURL, "https://app.example/chat?endpoint=team-a");
}

// A stop by the user is the orderly ending: a bye message first, then a close frame with code
// 1000, which stands for normal closure.
TEST_F(TunnelTest, StoppingSaysByeAndClosesNormally) {
  auto r = start();
  ASSERT_TRUE(r->peer);
  handshake(*r->peer);
  stopRun(*r);
  auto bye = nextOf(*r->peer, "bye");
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->data, R"({"type":"bye","reason":"cli shutdown"})");
  auto how = r->peer->wait_closed();
  ASSERT_TRUE(how);
  EXPECT_EQ(how->code, 1000);
  EXPECT_EQ(how->reason, "bye");
  ended(*r);
  EXPECT_EQ(ui.count("state offline: shutting down"), 1u);
}

TEST_F(TunnelTest, StoppingDropsAServerThatNeverAnswersTheClose) {
  FakeTunnelServer::Options options;
  options.readOnAccept = false;  // the close frame is never answered
  FakeTunnelServer silent(options);
  client.timing.closeLimit = 200ms;
  auto r = start(silent);
  ASSERT_TRUE(r->peer);
  ack(*r->peer);
  // This peer is not reading yet, so the test waits for the UI line to know that the ack was
  // taken.
  ASSERT_TRUE(ui.wait_line("online"));
  // Taken before the stop, so the time measured covers the goodbye and the whole wait for the
  // close. 200 ms are expected; the 3 s bound leaves room for a slow machine and is still below
  // five seconds.
  const auto stopped = std::chrono::steady_clock::now();
  stopRun(*r);
  ended(*r);
  // The limit, not the five-second bound of the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
  // What was sent before the drop is still there to read.
  r->peer->start_reading();
  ASSERT_TRUE(nextOf(*r->peer, "hello"));
  auto bye = nextOf(*r->peer, "bye");
  ASSERT_TRUE(bye);
  EXPECT_EQ(str(bye->json, "reason"), "cli shutdown");
}

// Each case opens a new session, completes the handshake and lets the server end it differently. A
// bye reads as a plain end of stream, while closes, drops and oversized messages carry a close
// code.
TEST_F(TunnelTest, HowTheServerEndsTheConnectionIsWhatTheSessionReturns) {
  struct Case {
    std::string name;
    std::function<void(Peer&)> end;
    // 1005 and 1006 are not sent on the wire: they stand for a close frame without a code and for
    // a connection lost without a close frame. The oversized case is one byte above the limit and
    // gives 1009, message too big.
    int closeCode;  // 0: not a close error
    std::string text;
  } cases[] = {
      {"bye", [](Peer& p) { p.send_text(msg("bye", {{"reason", "restart"}})); }, 0, "EOF"},
      {"close 4401", [](Peer& p) { p.close(4401, "token revoked"); }, 4401, "websocket: close 4401: token revoked"},
      {"close 4429", [](Peer& p) { p.close(4429, ""); }, 4429, "websocket: close 4429"},
      {"close without a code", [](Peer& p) { p.close(0, ""); }, net::kCloseNoStatus, "websocket: close 1005"},
      {"drop", [](Peer& p) { p.drop(); }, 1006, ""},
      {"oversized", [](Peer& p) { p.send_binary(std::string(protocol::kMaxMessageBytes + 1, 'x')); }, 1009,
       "websocket: read limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = start();
    ASSERT_TRUE(r->peer);
    handshake(*r->peer);
    c.end(*r->peer);
    Error err = ended(*r);
    const auto* close = err.as<net::CloseKind>();
    if (c.closeCode == 0) {
      EXPECT_FALSE(close);
    } else {
      ASSERT_TRUE(close) << err.message();
      EXPECT_EQ(close->code, c.closeCode);
    }
    // The drop case leaves its text empty, so there the code alone is checked and not the wording.
    if (!c.text.empty()) {
      EXPECT_EQ(err.message(), c.text);
    }
    EXPECT_TRUE(r->accepted);
  }
}

}  // namespace
}  // namespace harlune::tunnel::testing
