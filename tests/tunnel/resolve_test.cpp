// Choosing the served endpoint at the start of a logged-in run, against the
// fake tunnel server's endpoint listing.
#include <gmock/gmock.h>

#include <sstream>

#include "connect_fixture.hpp"
#include "support/silent_input.hpp"

namespace harlune::tunnel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using harlune::test::FakeEndpoint;
using harlune::test::FakeReply;
using harlune::test::kEndpointsPath;
using harlune::test::listing_json;
using std::chrono::nanoseconds;

// The first flag marks the default endpoint. That leaves team-a and team-b as the custom ones, so
// without a slug there is a real choice to make.
const std::vector<FakeEndpoint> kTwoCustom = {{"main", true}, {"team-a"}, {"team-b"}};

// Records what the client asks to remember or forget. Both callbacks take mu, and a test has to
// hold it too when it reads the lists while a run may still be filling them.
class ResolveTest : public ConnectTest {
 protected:
  ResolveTest() {
    client.Cfg.Token = "tok";
    client.RememberEndpoint = [this](const std::string& slug) {
      std::lock_guard lock(mu);
      remembered.push_back(slug);
    };
    client.ForgetEndpoint = [this](const std::string& slug) {
      std::lock_guard lock(mu);
      forgotten.push_back(slug);
    };
  }

  // Call this before startRun(), as the listing is fetched at the start of the run.
  void listing(std::vector<FakeEndpoint> endpoints) {
    server.api().script(kEndpointsPath, {FakeReply::json(200, listing_json(endpoints))});
  }

  // The endpoint the first connection serves ("" without the header).
  std::string served() {
    // This returns once the client connects, so whatever the client does before connecting has
    // happened by then. The "?" after a failure matches neither a slug nor a missing header.
    auto peer = server.wait_peer();
    if (!peer) {
      ADD_FAILURE() << "no connection";
      return "?";
    }
    return peer->handshake().header("x-endpoint");
  }

  std::vector<std::string> remembered, forgotten;
  std::mutex mu;
};

// No listing is scripted, so the fake server's own answer plays the server without named
// endpoints. A slug from the flag or environment was asked for now and earns a warning; a saved
// one is passed over quietly. "Default" names the default endpoint in any case of letters, so
// nothing is lost by ignoring it.
TEST_F(ResolveTest, AServerWithoutNamedEndpointsIsWarnedAboutOnlyForASlugGivenNow) {
  struct Case {
    std::string slug;
    std::string source;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"team-a", "flag", true}, {"team-a", "env", true}, {"team-a", "config", false}, {"Default", "flag", false},
      {"", "", false},
  };
  const std::string warning = "warn: this server does not support named endpoints; using the default endpoint";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug + " from " + c.source);
    // The lines pile up over the cases, so only the growth counts: after the first two cases the
    // total is 2, and the third must leave it there.
    const auto before = ui.count(warning);
    client.Cfg.Endpoint = c.slug;
    client.Cfg.EndpointSource = c.source;
    startRun();
    auto peer = server.wait_peer();
    ASSERT_TRUE(peer);
    EXPECT_FALSE(peer->handshake().has_header("x-endpoint"));
    EXPECT_EQ(ui.count(warning) - before, c.warned ? 1u : 0u);
    // The run has to be over before the next case changes the client's configuration.
    stop();
    EXPECT_FALSE(result());
  }
  auto request = server.api().requests(kEndpointsPath).at(0);
  EXPECT_EQ(request.header("x-token"), "tok");
}

// The saved slug is missing from the listing, which costs a warning and not the run; the same miss
// with a slug from the flag is fatal. With team-a gone, team-b is the only custom endpoint and is
// taken without a question, as the default does not count as a choice.
TEST_F(ResolveTest, ASavedSlugThatWasDeletedIsForgottenAndTheOnlyOneLeftIsServed) {
  listing({{"main", true}, {"team-b"}});
  client.Cfg.Endpoint = "team-a";
  client.Cfg.EndpointSource = "config";
  startRun();
  EXPECT_EQ(served(), "team-b");
  EXPECT_EQ(ui.count("warn: saved endpoint \"team-a\" no longer exists; choosing again"), 1u);
  EXPECT_EQ(ui.count("info: Using endpoint team-b (only one)"), 1u);
  std::lock_guard lock(mu);
  EXPECT_THAT(forgotten, ElementsAre("team-a"));
}

TEST_F(ResolveTest, ATransientListingFailureIsRetriedAndSuccessResetsTheBackoff) {
  server.api().script(kEndpointsPath, {FakeReply::json(503, "{}"), FakeReply::json(503, "{}"),
                                       FakeReply::json(200, listing_json({{"main", true}, {"team-a"}}))});
  client.Cfg.Endpoint = "team-a";
  client.Cfg.EndpointSource = "flag";
  // The listing succeeds on its third try, and this refusal then makes the connection fail, which
  // gives the third sleep to measure.
  server.refuse_handshakes(500);
  startRun();
  EXPECT_THAT(sleeps.wait(1), ElementsAre(nanoseconds(500ms)));
  sleeps.release();
  // wait returns all sleeps so far, so the first one shows up again here. The wait doubles from
  // 500 ms to 1 s; without the reset the third would not be back at 500 ms.
  EXPECT_THAT(sleeps.wait(2), ElementsAre(nanoseconds(500ms), nanoseconds(1s)));
  sleeps.release();
  // The first connection failure after the listing waits 0.5 s again.
  EXPECT_EQ(sleeps.wait(3).back(), nanoseconds(500ms));
  std::vector<std::string> listingStates;
  for (const auto& line : ui.lines()) {
    if (line.find("listing endpoints: ") != std::string::npos) listingStates.push_back(line);
  }
  // Three sleeps but two such lines: the third wait belongs to the refused handshake, not to the
  // listing.
  ASSERT_EQ(listingStates.size(), 2u);
  for (const auto& line : listingStates) EXPECT_THAT(line, StartsWith("state reconnecting: in "));
  EXPECT_EQ(server.handshakes().at(0).header("x-endpoint"), "team-a");
}

// Nobody can be asked, so the run ends with the slugs in its message. Code 0 goes with an end
// decided by the client itself, not by a status from the server. The count of 2 leaves out main.
TEST_F(ResolveTest, SeveralCustomEndpointsWithoutASlugAndNoTerminalEndTheRunUnconnected) {
  listing(kTwoCustom);
  client.Interactive = false;
  startRun();
  auto f = fatalResult();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Code, 0);
  EXPECT_THAT(f->Message, StartsWith("this workspace has 2 endpoints (team-a, team-b): choose one with --endpoint"));
  EXPECT_EQ(server.handshakes().size(), 0u);
  EXPECT_EQ(ui.count("state connecting: " + std::string("ws://127.0.0.1:") + std::to_string(server.port()) +
                     "/v1/agent/connect"),
            0u);
}

TEST_F(ResolveTest, TheUsersPickIsRememberedAndServed) {
  listing(kTwoCustom);
  // Only custom endpoints are numbered, so 2 means team-b. The second line is there to show that
  // the question takes one line and leaves the rest in the shared reader.
  auto lines = std::make_shared<LineReader>(text_input("2\nleft for the next reader\n"));
  std::ostringstream out;
  client.Interactive = true;
  client.Lines = lines;
  client.Out = &out;
  startRun();
  EXPECT_EQ(served(), "team-b");
  {
    // The connection is already up here, so the pick has to be remembered before connecting.
    std::lock_guard lock(mu);
    EXPECT_THAT(remembered, ElementsAre("team-b"));
  }
  EXPECT_THAT(out.str(), HasSubstr("team-a"));
  Context ctx = loop.call([&] { return Context::root(loop.executor()); });
  auto rest = loop.run(lines->read_line(ctx));
  ASSERT_TRUE(rest && *rest);
  EXPECT_EQ(**rest, "left for the next reader\n");
}

// A listing that moved (301 or 308) is fetched from its new place with the
// token, as the host is the same, instead of ending the run.
TEST_F(ResolveTest, AMovedListingIsFollowed) {
  for (int status : {301, 308}) {
    SCOPED_TRACE(status);
    // Each status gets its own path, so the check for exactly one followed request is not upset by
    // the other round.
    const std::string moved = "/moved-" + std::to_string(status) + "/endpoints";
    FakeReply redirect = FakeReply::text(status, "moved");
    redirect.headers.emplace_back("Location", moved);
    server.api().script(kEndpointsPath, {redirect});
    server.api().script(moved, {FakeReply::json(200, listing_json({{"main", true}, {"team-a"}}))});

    Client fresh;
    configure(fresh);
    startRun(fresh);
    // Only the moved listing names team-a, so serving it proves that the second answer was used.
    EXPECT_EQ(served(), "team-a");
    stop();
    EXPECT_FALSE(result());

    const auto followed = server.api().requests(moved);
    ASSERT_EQ(followed.size(), 1u);
    EXPECT_EQ(followed[0].method, "GET");
    EXPECT_EQ(followed[0].header("x-token"), "tok");
  }
}

// A question that ends without an answer is fatal, unlike a stop during the question, which is no
// error.
TEST_F(ResolveTest, NoAnswerToThePickEndsTheRunWithTheSlugs) {
  listing(kTwoCustom);
  std::ostringstream out;
  client.Interactive = true;
  client.Lines = std::make_shared<LineReader>(text_input(""));
  client.Out = &out;
  startRun();
  auto f = fatalResult();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Code, 0);
  EXPECT_EQ(f->Message, "no endpoint chosen: pass --endpoint <slug> (team-a, team-b)");
  EXPECT_EQ(server.handshakes().size(), 0u);
}

TEST_F(ResolveTest, AStopWhileThePickWaitsEndsTheRunWithoutConnecting) {
  listing(kTwoCustom);
  std::ostringstream out;
  client.Interactive = true;
  // This input keeps the question open, so only the stop can end the run.
  client.Lines = std::make_shared<LineReader>(std::make_shared<harlune::test::SilentInput>());
  client.Out = &out;
  startRun();
  EXPECT_FALSE(returned(100ms)) << "the question waits for an answer";
  stop();
  Error err = result();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(server.handshakes().size(), 0u);
  // The output is read after the run has ended, when nothing writes to it any more. The range 1-2
  // covers team-a and team-b, not main.
  EXPECT_THAT(out.str(), HasSubstr("Number or slug [1-2]: "));
}

TEST_F(ResolveTest, OutcomesThatEndTheRunBeforeAnyConnection) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string slug;
    std::string source;
    int code;
    std::string message;
  };
  // The codes differ by origin: a 401 turns into 4401, a 400 keeps its number and the server's
  // message, an unknown slug gives 0, and a disabled endpoint gives 4404.
  const std::vector<Case> cases = {
      {"token rejected", FakeReply::json(401, "{}"), "", "", 4401,
       "the agent token was rejected. Run `harlune login` with a valid token (or `harlune logout` to run "
       "anonymously)"},
      {"refused", FakeReply::json(400, R"({"error":{"message":"bad request"}})"), "", "", 400,
       "listing endpoints failed (HTTP 400): bad request"},
      {"slug from the flag not found", FakeReply::json(200, listing_json(kTwoCustom)), "nope", "flag", 0,
       "endpoint \"nope\" not found. Valid endpoints: main (default; alias \"default\"), team-a, team-b"},
      {"disabled", FakeReply::json(200, listing_json({{"main", true}, {"team-a", false, false}})), "team-a", "flag",
       4404,
       "endpoint 'team-a' was deleted, disabled or not found - pick another with --endpoint <slug> (see `harlune "
       "endpoints`) [disabled]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.api().script(kEndpointsPath, {c.reply});
    client.Cfg.Endpoint = c.slug;
    client.Cfg.EndpointSource = c.source;
    startRun();
    auto f = fatalResult();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Code, c.code);
    EXPECT_EQ(f->Message, c.message);
  }
  EXPECT_EQ(server.handshakes().size(), 0u);
  std::lock_guard lock(mu);
  // One entry after four runs: "nope" was not found but is not forgotten, while the disabled
  // team-a is, even though it came from the flag.
  EXPECT_THAT(forgotten, ElementsAre("team-a")) << "the disabled endpoint's slug is forgotten";
}

// The listing still has team-a, so the choice passes and only the handshake fails. The 404 becomes
// 4404, as for a disabled endpoint, and ends the run instead of choosing again.
TEST_F(ResolveTest, AnEndpointGoneAtTheHandshakeEndsTheRunAndIsForgotten) {
  listing({{"main", true}, {"team-a"}});
  client.Cfg.Endpoint = "team-a";
  client.Cfg.EndpointSource = "config";
  server.refuse_handshakes(404, "no such endpoint");
  startRun();
  auto f = fatalResult();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Code, 4404);
  EXPECT_EQ(f->Message,
            "endpoint 'team-a' was deleted, disabled or not found - pick another with --endpoint <slug> (see `harlune "
            "endpoints`)");
  std::lock_guard lock(mu);
  EXPECT_THAT(forgotten, ElementsAre("team-a"));
}

TEST_F(ResolveTest, StoppingWhileTheListingIsRetriedIsNoError) {
  server.api().script(kEndpointsPath, {FakeReply::json(502, "")});
  startRun();
  // The client is now in its backoff sleep, and nothing here releases it: the stop itself has to
  // break the wait.
  sleeps.wait(1);
  stop();
  EXPECT_FALSE(result());
  EXPECT_EQ(server.handshakes().size(), 0u);
}

}  // namespace
}  // namespace harlune::tunnel::testing
