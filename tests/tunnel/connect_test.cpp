// The connect loop against the fake tunnel server: the handshake, how each
// refusal and close code ends or continues the run, the backoff between
// attempts, and anonymous sessions across connections and restarts.
#include <gmock/gmock.h>

#include <filesystem>

#include "net/websocket.hpp"
#include "base/time_text.hpp"
#include "protocol/time.hpp"
#include "tunnel/state.hpp"
#include "connect_fixture.hpp"

namespace harlune::tunnel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using harlune::test::FakeReply;
using harlune::test::kAnonSessionsPath;
using std::chrono::nanoseconds;

// Expected both for a close with 4401 and for a handshake refused with 401 or 403.
constexpr std::string_view kTokenRejected =
    "the agent token was rejected. Run `harlune login` with a valid token (or `harlune logout` to run anonymously)";
// The recording UI puts the kind of call before the text, here "info: ".
const std::string kExpiredLine = "info: " + std::string(kAnonExpiredMessage);

// A session expiring `from` now on the real wall clock, in RFC 3339.
std::string expiresIn(std::chrono::seconds from) {
  // The fixture's shift is not included, so advance() can carry the client past this time: 30
  // minutes here and an advance of 31 leave the session one minute expired.
  return format_rfc3339_utc(std::chrono::system_clock::now() + from);
}

// The tag runs through all the fields: "one" gives the session s-one with the tokens consumer-one
// and agent-one. A test can then tell from the x-token header which session a connection uses.
FakeReply anonReply(std::string_view tag, std::string_view expiresAt) {
  return FakeReply::json(201, harlune::test::anon_session_json("s-" + std::string(tag), "https://" + std::string(tag) +
                                                                   ".tunnel.test", "consumer-" + std::string(tag),
                                                               "agent-" + std::string(tag), expiresAt));
}

TEST_F(ConnectTest, TheHandshakeCarriesTheMachineAndReportsConnectingOnce) {
  client.Cfg.Token = "tok";
  client.Cfg.Name = "";  // sent, though empty
  startRun();
  auto peer = server.wait_peer();
  ASSERT_TRUE(peer);
  const auto& hs = peer->handshake();
  EXPECT_EQ(hs.target, "/v1/agent/connect");
  EXPECT_EQ(hs.header("x-token"), "tok");
  EXPECT_EQ(hs.header("x-machine-id"), "m-1");
  EXPECT_TRUE(hs.has_header("x-machine-name"));
  EXPECT_EQ(hs.header("x-machine-name"), "");
  EXPECT_EQ(hs.header("x-cli-version"), "1.2.3");
  EXPECT_EQ(hs.header("user-agent"), "harlune-cli/1.2.3");
  EXPECT_FALSE(hs.has_header("x-endpoint"));  // the server has no named endpoints
  EXPECT_FALSE(hs.has_header("sec-websocket-protocol"));
  EXPECT_FALSE(hs.has_header("sec-websocket-extensions"));
  handshake(*peer);

  // A second connection after a drop: "connecting" was said once.
  peer->drop();
  // wait(1) shows that the client has reached its backoff, and release() starts the next attempt
  // without any real delay.
  sleeps.wait(1);
  sleeps.release();
  auto again = server.wait_peer();
  ASSERT_TRUE(again);
  // Counted after the second handshake has arrived, when a repeated report would already have been
  // made.
  EXPECT_EQ(ui.count("state connecting: ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/agent/connect"), 1u);
  stop();
  EXPECT_FALSE(result()) << "a stop by the user is no error";
}

TEST_F(ConnectTest, TheBackoffStartsOverOnlyAfterAConnectionThatHeld) {
  client.Cfg.Token = "tok";
  server.refuse_handshakes(500, "busy");
  startRun();
  // The two refusals use up 500 ms and 1 s. The next delay in the series would be 2 s, so the 500
  // ms seen after the held connection can come from nothing but a reset.
  EXPECT_THAT(sleeps.wait(1), ElementsAre(nanoseconds(500ms)));
  sleeps.release();
  EXPECT_EQ(sleeps.wait(2).back(), nanoseconds(1s));
  EXPECT_THAT(ui.lines(), ::testing::Contains(StartsWith("state reconnecting: in 500ms (")));
  server.accept_handshakes();
  sleeps.release();

  // Accepted, then dropped after 25 s: the delays start over.
  auto held = server.wait_peer();
  ASSERT_TRUE(held);
  handshake(*held);
  // Moved after the handshake, so that the 25 s count as time the accepted connection held.
  advance(25s);
  held->close(1001, "going away");
  EXPECT_EQ(sleeps.wait(3).back(), nanoseconds(500ms));
  ASSERT_TRUE(ui.wait_line("state reconnecting: in 500ms (closed 1001: going away)"));
  sleeps.release();

  // Accepted, dropped after 10 s: they go on growing.
  auto brief = server.wait_peer();
  ASSERT_TRUE(brief);
  handshake(*brief);
  // Too short to count as held: after the 500 ms of the last wait the series goes on with 1 s. The
  // limit thus lies between 10 and 25 s.
  advance(10s);
  brief->drop();
  EXPECT_EQ(sleeps.wait(4).back(), nanoseconds(1s));
  // 1006 is the WebSocket code for a connection lost without a close frame, and it has no reason
  // to show.
  ASSERT_TRUE(ui.wait_line("state reconnecting: in 1s (closed 1006)"));
  sleeps.release();

  // Never accepted, however long it lasted: no reset either.
  auto silent = server.wait_peer();
  ASSERT_TRUE(silent);
  ASSERT_TRUE(next(*silent));  // hello, left unanswered
  // Even an hour does not count, because the server never accepted the session; the delay doubles
  // again to 2 s.
  advance(1h);
  silent->drop();
  EXPECT_EQ(sleeps.wait(5).back(), nanoseconds(2s));
}

TEST_F(ConnectTest, ACloseWith4429WaitsThirtySeconds) {
  client.Cfg.Token = "tok";
  startRun();
  auto peer = server.wait_peer();
  ASSERT_TRUE(peer);
  handshake(*peer);
  peer->close(4429, "slow down");
  // The list has exactly one entry: the 30 s replace the backoff delay and are not added as a
  // second wait.
  EXPECT_THAT(sleeps.wait(1), ElementsAre(nanoseconds(30s)));
  EXPECT_TRUE(ui.wait_line("state reconnecting: in 30s (closed 4429: slow down)"));
  // A backoff delay beyond 30 s would win; here it is 0.5 s.
}

// All cases share one client and one list of delays. Each starts a new run, and fatalResult()
// reads the run started last.
TEST_F(ConnectTest, CloseCodesThatEndTheRun) {
  struct Case {
    int code;
    std::string reason;
    int fatalCode;
    std::string message;
  };
  // What happens to the close reason depends on the code. 4400 puts it into the sentence, or
  // "unknown" when it is empty; 4401 ignores it; 4402 shows it in place of the default text; 4404
  // adds it in brackets.
  const std::vector<Case> cases = {
      {4400, "", 4400, "protocol error reported by server: unknown (please upgrade harlune)"},
      {4400, "bad frame", 4400, "protocol error reported by server: bad frame (please upgrade harlune)"},
      {4401, "nope", 4401, std::string(kTokenRejected)},
      {4402, "", 4402, "plan limit reached: upgrade your plan or disconnect another machine"},
      {4402, "Team plan allows 3 machines", 4402, "Team plan allows 3 machines"},
      {4404, "deleted",
       4404,
       "the endpoint was deleted, disabled or not found - pick another with --endpoint <slug> (see `harlune "
       "endpoints`) [deleted]"},
      {4409, "", 4409, "this machine connected from another harlune process; exiting to avoid a reconnect fight"},
  };
  client.Cfg.Token = "tok";
  for (const Case& c : cases) {
    SCOPED_TRACE("close " + std::to_string(c.code) + " \"" + c.reason + "\"");
    startRun();
    auto peer = server.wait_peer();
    ASSERT_TRUE(peer);
    handshake(*peer);
    peer->close(c.code, c.reason);
    auto f = fatalResult();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Code, c.fatalCode);
    EXPECT_EQ(f->Message, c.message);
    // The flag is kept for a client too old for the server, which the next test covers.
    EXPECT_FALSE(f->Upgrade);
  }
  EXPECT_TRUE(sleeps.delays().empty()) << "no fatal close is retried";
}

TEST_F(ConnectTest, AnAgentTooOldForTheServerIsToldHowToUpgrade) {
  client.Cfg.Token = "tok";
  startRun();
  auto peer = server.wait_peer();
  ASSERT_TRUE(peer);
  handshake(*peer);
  peer->close(4426, "minimum version 2.0");
  auto f = fatalResult();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Code, 4426);
  EXPECT_TRUE(f->Upgrade);
  // The text is checked in pieces, which leaves the download host and the command in the
  // parentheses open.
  EXPECT_THAT(f->Message, StartsWith("minimum version 2.0. this harlune CLI is too old for the server. Upgrade: curl "
                                     "-fsSL https://"));
  EXPECT_THAT(f->Message, HasSubstr("/cli/downloads/install.sh | sh  (or `"));
  EXPECT_THAT(f->Message, ::testing::EndsWith("`)"));

  // Refused at the handshake: the same text without a reason.
  server.refuse_handshakes(426, "upgrade");
  // The same client runs again; the refusal comes before any connection is accepted, so there is
  // no close reason to put in front.
  startRun();
  auto refused = fatalResult();
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused->Message, StartsWith("this harlune CLI is too old for the server. Upgrade: "));
  EXPECT_TRUE(refused->Upgrade);
}

// A refusal at the handshake is reported under the matching close code: 401 and 403 become 4401,
// and 402 becomes 4402. The other statuses lead to a backoff wait, even 404, although a close with
// 4404 is fatal.
TEST_F(ConnectTest, HandshakeRefusalsByStatus) {
  client.Cfg.Token = "tok";
  struct Case {
    int status;
    int fatalCode;  // 0: retried
    std::string message;
  };
  const std::vector<Case> cases = {
      {401, 4401, std::string(kTokenRejected)},
      {403, 4401, std::string(kTokenRejected)},
      {402, 4402, "plan limit reached: upgrade your plan or disconnect another machine"},
      {404, 0, ""},  // no endpoint is served: worth another try
      {429, 0, ""},
      {500, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("HTTP " + std::to_string(c.status));
    server.refuse_handshakes(c.status, "refused");
    // The delays of earlier cases stay in the list, so this case waits for one more than there
    // were before.
    const auto waits = sleeps.delays().size();
    startRun();
    if (c.fatalCode != 0) {
      auto f = fatalResult();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->Code, c.fatalCode);
      EXPECT_EQ(f->Message, c.message);
      continue;
    }
    sleeps.wait(waits + 1);
    // Asks without waiting: the client is already in its backoff, so a run that treated the status
    // as fatal would not have got this far.
    EXPECT_FALSE(returned(0ms));
    // Ends the wait without a release, so no permit is left over that would let the next case skip
    // its own wait.
    stop();
    EXPECT_FALSE(result());
  }
}

TEST_F(ConnectTest, CancellingTheWaitEndsTheRunWithoutAnotherAttempt) {
  client.Cfg.Token = "tok";
  server.refuse_handshakes(503);
  startRun();
  // Makes sure the cancellation lands in the backoff wait and not in the first attempt.
  sleeps.wait(1);
  stop();
  EXPECT_FALSE(result());
  // One handshake in all: the cancelled wait must not be taken for one that ran out.
  EXPECT_EQ(server.handshakes().size(), 1u);
}

// With no token set, the client asks for an anonymous session. The first and second rejections
// each lead to a wait and a new session, and the third ends the run, which makes three session
// requests but two waits.
TEST_F(ConnectTest, AnonymousRejectionsAreRetriedTwiceThenEndTheRun) {
  server.refuse_handshakes(401, "who?");
  startRun();
  for (std::size_t i = 1; i <= 2; ++i) {
    sleeps.wait(i);
    sleeps.release();
  }
  auto f = fatalResult();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Code, 4401);
  EXPECT_EQ(f->Message, "anonymous session was rejected repeatedly");
  // New credentials for each attempt.
  EXPECT_EQ(server.api().count(kAnonSessionsPath), 3u);
  EXPECT_EQ(sleeps.delays().size(), 2u);
  EXPECT_TRUE(ui.wait_line("state reconnecting: in 500ms (anonymous session rejected; requesting a new one)"));
  EXPECT_FALSE(std::filesystem::exists(client.StatePath)) << "rejected credentials are not kept";
}

TEST_F(ConnectTest, AnAcceptedSessionStartsTheRejectionCountOver) {
  startRun();
  // Rejected at the handshake twice, then accepted and closed with 4401
  // three times: each close comes after an accepted session, so the run
  // goes on.
  server.refuse_handshakes(403);
  sleeps.wait(1);
  sleeps.release();
  sleeps.wait(2);
  server.accept_handshakes();
  // The count stood at two rejections before this loop. Had the accepted session not cleared it,
  // the first 4401 here would be the third and would end the run.
  for (int i = 0; i < 3; ++i) {
    sleeps.release();
    auto peer = server.wait_peer();
    ASSERT_TRUE(peer);
    handshake(*peer);
    peer->close(4401, "");
    // Waits 1 and 2 belong to the refused handshakes, so these are numbers 3, 4 and 5.
    sleeps.wait(3 + i);
  }
  EXPECT_FALSE(returned(0ms));
  // Two sessions refused at the handshake and three closed after it: each rejection discards the
  // session and asks for another.
  EXPECT_EQ(server.api().count(kAnonSessionsPath), 5u);
}

TEST_F(ConnectTest, AnAnonymousSessionIsSavedAndResumedByTheNextRun) {
  const std::string expires = expiresIn(30min);
  server.api().script(kAnonSessionsPath, {anonReply("one", expires)});
  startRun();
  auto peer = server.wait_peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->handshake().header("x-token"), "agent-one");
  handshake(*peer);
  auto request = server.api().requests(kAnonSessionsPath).at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, R"({"cliVersion":"1.2.3","machineId":"m-1"})");
  // A new session shows its consumer token, as this is the first time the user can see it.
  auto first = ui.onlines().back();
  EXPECT_EQ(first.ConsumerToken, "consumer-one");
  EXPECT_FALSE(first.Resumed);
  EXPECT_TRUE(first.Anonymous);

  // A reconnection of the same run reuses the session and does not show
  // the token again.
  peer->drop();
  sleeps.wait(1);
  sleeps.release();
  auto again = server.wait_peer();
  ASSERT_TRUE(again);
  // The same agent token proves that the session was kept in the run and not requested anew.
  EXPECT_EQ(again->handshake().header("x-token"), "agent-one");
  handshake(*again);
  EXPECT_EQ(ui.onlines().back().ConsumerToken, "");
  stop();
  EXPECT_FALSE(result());

  // A restart within the session's lifetime: no new session request.
  Client restarted;
  // Copies the settings and sets the same state file, which is how the new client finds the
  // session that the first one saved.
  configure(restarted);
  startRun(restarted);
  auto resumed = server.wait_peer();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->handshake().header("x-token"), "agent-one");
  handshake(*resumed);
  // To a restarted program the token has not been shown yet, so it appears again, this time marked
  // as resumed.
  EXPECT_EQ(ui.onlines().back().ConsumerToken, "consumer-one");
  EXPECT_TRUE(ui.onlines().back().Resumed);
  EXPECT_EQ(server.api().count(kAnonSessionsPath), 1u);
  // `restarted` is a local variable and the run holds a reference to it, so the run must have
  // ended before the test body returns.
  stop();
  EXPECT_FALSE(result());
}

TEST_F(ConnectTest, AResumedSessionClosedWith4410IsReplacedAndAnAnnouncedOneEndsTheRun) {
  // Puts a session in the state file as an earlier run would have left it, with ten minutes to go.
  // The call returns an error value, so false means success.
  ASSERT_FALSE(saveAnonState(client.StatePath, client.Cfg.Server,
                             AnonSession{"s-old", "https://old.tunnel.test", "consumer-old", "agent-old",
                                         protocol::Time{std::chrono::system_clock::now() + 10min}}));
  server.api().script(kAnonSessionsPath, {anonReply("new", expiresIn(30min))});
  startRun();
  auto stale = server.wait_peer();
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->handshake().header("x-token"), "agent-old");
  EXPECT_EQ(server.api().count(kAnonSessionsPath), 0u);
  // Closed before the handshake is finished, so the user has never been shown this session. The
  // client can replace it quietly, without the expiry message.
  stale->close(4410, "expired");
  sleeps.wait(1);
  EXPECT_TRUE(ui.wait_line("state reconnecting: in 500ms (saved anonymous session expired; requesting a new one)"));
  EXPECT_EQ(ui.count(kExpiredLine), 0u);
  sleeps.release();

  auto fresh = server.wait_peer();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->handshake().header("x-token"), "agent-new");
  handshake(*fresh);
  // The same code after the session was announced: its address is already in use, so the run ends
  // and does not move to another one.
  fresh->close(4410, "expired");
  EXPECT_FALSE(result()) << "expiry ends the run quietly";
  EXPECT_EQ(ui.count(kExpiredLine), 1u);
  EXPECT_FALSE(std::filesystem::exists(client.StatePath));
}

TEST_F(ConnectTest, AFailureAfterTheSessionsEndIsThatEnd) {
  server.api().script(kAnonSessionsPath, {anonReply("one", expiresIn(30min))});
  startRun();
  auto peer = server.wait_peer();
  ASSERT_TRUE(peer);
  handshake(*peer);
  // The session had 30 minutes, so it is now over by one. The drop that follows would otherwise be
  // retried like any lost connection.
  advance(31min);
  peer->drop();
  EXPECT_FALSE(result());
  EXPECT_EQ(ui.count(kExpiredLine), 1u);
  // The end is noticed when the connection fails, before any backoff is asked for.
  EXPECT_TRUE(sleeps.delays().empty());
  EXPECT_FALSE(std::filesystem::exists(client.StatePath));
}

TEST_F(ConnectTest, AHeldSessionFoundExpiredBeforeAnAttemptEndsTheRun) {
  server.api().script(kAnonSessionsPath, {anonReply("one", expiresIn(30min))});
  startRun();
  auto peer = server.wait_peer();
  ASSERT_TRUE(peer);
  handshake(*peer);
  peer->close(1011, "restart");  // retried: the session is still valid
  sleeps.wait(1);
  // Moves the clock while the client is in its backoff, so the expiry has to be found by the check
  // before the next attempt and not by the failure that led to the wait.
  advance(31min);
  sleeps.release();
  EXPECT_FALSE(result());
  EXPECT_EQ(ui.count(kExpiredLine), 1u);
  // The count stays at one: the client did not try the server again with an expired session.
  EXPECT_EQ(server.handshakes().size(), 1u);
}

// A new session whose expiry lies before the clock's range (held at its
// minimum) is cut off at once: the run ends quietly as expired instead of
// serving past the end.
TEST_F(ConnectTest, AnExpiryFromTheFarPastCutsTheFirstConnectionOff) {
  // The first date lies outside a system clock that counts 64-bit nanoseconds, whose range begins
  // in 1677; the second is an ordinary time in the past. Both must end the same way.
  for (std::string expiresAt : {"1200-01-01T00:00:00Z", "1999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(expiresAt);
    server.api().script(kAnonSessionsPath, {anonReply("past", expiresAt)});
    // Server and UI are shared by both rounds, so the counts are compared with their values from
    // before.
    const std::size_t asked = server.api().count(kAnonSessionsPath);
    const std::size_t expiredLines = ui.count(kExpiredLine);
    Client fresh;
    configure(fresh);
    startRun(fresh);
    // Waiting for the result also keeps `fresh` alive until its run has ended.
    EXPECT_FALSE(result());
    EXPECT_EQ(ui.count(kExpiredLine), expiredLines + 1);
    EXPECT_EQ(server.api().count(kAnonSessionsPath), asked + 1);
    EXPECT_TRUE(sleeps.delays().empty());
    EXPECT_FALSE(std::filesystem::exists(fresh.StatePath));
  }
}

// A 400 and a 429 end the run, as asking again at once would get the same answer. A 503, a 408 and
// an answer without the needed fields are treated as passing trouble and retried.
TEST_F(ConnectTest, RefusedAnonymousSessions) {
  struct Case {
    FakeReply reply;
    int fatalCode;  // 0: retried
    std::string text;  // the fatal message, or the cause shown while reconnecting
  };
  const std::string perIP =
      " Only one anonymous session per IP is allowed at a time: stop other harlune instances, wait for it to expire, "
      "or run `harlune login` for a permanent tunnel.";
  // The header's value decides the advice: 90 gives "1m30s", and 1000 is held at 300 s and gives
  // "5m0s". A negative number or a date yields no wait, and the "Try again" sentence is left out.
  auto withRetryAfter = [](std::string value) {
    FakeReply r = FakeReply::json(429, R"({"message":"one per address"})");
    r.headers.emplace_back("Retry-After", std::move(value));
    return r;
  };
  const std::vector<Case> cases = {
      {FakeReply::json(400, R"({"error":{"message":"bad machine id"}})"), 400,
       "could not create an anonymous session: bad machine id"},
      {withRetryAfter("90"), 429,
       "the server refused a new anonymous session (HTTP 429: one per address). Try again in about 1m30s." + perIP},
      {withRetryAfter("1000"), 429,
       "the server refused a new anonymous session (HTTP 429: one per address). Try again in about 5m0s." + perIP},
      {withRetryAfter("-3"), 429, "the server refused a new anonymous session (HTTP 429: one per address)." + perIP},
      {withRetryAfter("Wed, 21 Oct 2026 07:28:00 GMT"), 429,
       "the server refused a new anonymous session (HTTP 429: one per address)." + perIP},
      {FakeReply::json(503, R"({"message":"maintenance"})"), 0,
       "creating anonymous session: HTTP 503: maintenance"},
      {FakeReply::json(408, "slow"), 0, "creating anonymous session: HTTP 408: slow"},
      {FakeReply::json(201, R"({"publicUrl":"https://x.tunnel.test"})"), 0,
       "creating anonymous session: anonymous session response is missing agentToken/publicUrl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Set before the run starts, since the session request is the first thing an anonymous run
    // sends.
    server.api().script(kAnonSessionsPath, {c.reply});
    const auto waits = sleeps.delays().size();
    startRun();
    if (c.fatalCode != 0) {
      auto f = fatalResult();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->Code, c.fatalCode);
      EXPECT_EQ(f->Message, c.text);
      continue;
    }
    sleeps.wait(waits + 1);
    // The reconnecting line is printed before the wait begins, and the client is still in that
    // wait, so it is the last line.
    EXPECT_THAT(ui.lines().back(), HasSubstr("(" + c.text + ")"));
    stop();
    EXPECT_FALSE(result());
  }
  EXPECT_EQ(server.handshakes().size(), 0u) << "no connection without credentials";
}

// A session request answered with 307 or 308 goes again, the same POST
// with the same body and type, to the new place, whose session is used;
// without following it the run would retry the old place for ever.
TEST_F(ConnectTest, AMovedAnonymousSessionRequestIsFollowedWithItsBody) {
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    // A path for each status, so that its request count starts at zero and must end at one.
    const std::string moved = "/moved-" + std::to_string(status) + "/anon/sessions";
    FakeReply redirect = FakeReply::text(status, "moved");
    // The location is a path without a host, so it has to be resolved against the address first
    // asked.
    redirect.headers.emplace_back("Location", moved);
    server.api().script(kAnonSessionsPath, {redirect});
    const std::string tag = "moved" + std::to_string(status);
    server.api().script(moved, {anonReply(tag, expiresIn(30min))});
    const std::size_t asked = server.api().count(kAnonSessionsPath);

    // A client of its own, so no session from an earlier round is resumed.
    Client fresh;
    configure(fresh);
    // Must come after configure(), which sets the shared state file and would overwrite this one.
    fresh.StatePath = dir.file("anon-" + std::to_string(status) + ".json");
    startRun(fresh);
    auto peer = server.wait_peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->handshake().header("x-token"), "agent-" + tag);
    handshake(*peer);
    // The run refers to `fresh`, so it is stopped and awaited before the round ends.
    stop();
    EXPECT_FALSE(result());

    // One more request at the old path: the redirect was followed within the same attempt and not
    // by a retry.
    ASSERT_EQ(server.api().count(kAnonSessionsPath), asked + 1);
    const auto original = server.api().requests(kAnonSessionsPath).back();
    const auto followed = server.api().requests(moved);
    ASSERT_EQ(followed.size(), 1u);
    EXPECT_EQ(followed[0].method, "POST");
    EXPECT_EQ(followed[0].body, R"({"cliVersion":"1.2.3","machineId":"m-1"})");
    EXPECT_EQ(followed[0].body, original.body);
    EXPECT_EQ(followed[0].header("content-type"), original.header("content-type"));
  }
}

TEST_F(ConnectTest, AStateFileThatCannotBeWrittenIsAWarningOnly) {
  // A plain file stands where the state file's directory should be, so neither the directory nor
  // the file can be made.
  dir.write("plain", "a file");
  client.StatePath = dir.file("plain/anon-session.json");
  startRun();
  auto peer = server.wait_peer();
  ASSERT_TRUE(peer);
  // The connection above has already come up, so the failed save did not stop the run. The text is
  // checked up to the colon, as the system's own error follows. The fixture's destructor ends the
  // run.
  EXPECT_THAT(ui.lines(), ::testing::Contains(StartsWith(
                              "warn: could not save the anonymous session (restart will create a new one): ")));
}

TEST_F(ConnectTest, AnEndpointWithoutATokenIsIgnoredWithAWarning) {
  client.Cfg.Endpoint = "team-a";
  startRun();
  auto peer = server.wait_peer();
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->handshake().has_header("x-endpoint"));
  EXPECT_EQ(ui.count("warn: --endpoint/HARLUNE_ENDPOINT only applies to logged-in machines; running an anonymous "
                     "session (run `harlune login`)."),
            1u);
  // Without a token the endpoint list is not even requested.
  EXPECT_EQ(server.api().count(harlune::test::kEndpointsPath), 0u);
}

// The text comes from the typed close code where there is one, so the "x" given as message does
// not show, and a retryAfter wrapper does not hide the code. Other errors show their own message,
// and an empty error reads as a closed connection.
TEST(DescribeTest, TheCauseShownWhileReconnecting) {
  EXPECT_EQ(describe(Error{}), "connection closed");
  EXPECT_EQ(describe(Error::with(net::CloseKind{1006, ""}, "websocket: closed 1006")), "closed 1006");
  EXPECT_EQ(describe(Error::with(net::CloseKind{4000, "later"}, "x")), "closed 4000: later");
  EXPECT_EQ(describe(retryAfter(30s, Error::with(net::CloseKind{4429, "slow"}, "x"))), "closed 4429: slow");
  EXPECT_EQ(describe(errDrainedByServer()), "drained by server");
  EXPECT_EQ(describe(Error::make("timed out waiting for hello_ack")), "timed out waiting for hello_ack");
}

// Halves round up: 1.45 s becomes 1.5, and one nanosecond less gives 1.4. A whole number loses its
// decimal, so 29.96 s reads "30s", and 40 ms rounds down to "0s".
TEST(DescribeTest, ReconnectDelaysAreRoundedToATenthOfASecond) {
  EXPECT_EQ(reconnectDelayText(1'449'999'999ns), "1.4s");
  EXPECT_EQ(reconnectDelayText(1'450'000'000ns), "1.5s");
  EXPECT_EQ(reconnectDelayText(29'960'000'000ns), "30s");
  EXPECT_EQ(reconnectDelayText(40ms), "0s");
}

}  // namespace
}  // namespace harlune::tunnel::testing
