// The pieces of `harlune start` that need no tunnel: when prompts may be
// shown, the client as start fills it, how the end of the run is reported,
// and the saved-endpoint callbacks on a real configuration file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <sstream>

#include "base/env.hpp"
#include "cli/cmd_start.hpp"
#include "cli/saved_endpoint.hpp"
#include "discovery/manager.hpp"
#include "support/recording_ui.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/errors.hpp"

namespace harlune::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The fake isTTY records each descriptor it is asked about, so the table checks both the answer
// and how early the decision stops. For the row {false, false, true, false} the list must be just
// {0}: standard input already failed, and a terminal on standard output cannot change the result.
TEST(StartInteractive, NeedsTextOutputAndTwoTerminals) {
  struct Case {
    bool json, stdinTTY, stdoutTTY, want;
  } cases[] = {
      {false, true, true, true},   {true, true, true, false},  {false, false, true, false},
      {false, true, false, false}, {false, false, false, false},
  };
  for (const Case& c : cases) {
    std::vector<int> asked;
    auto isTTY = [&](int fd) {
      asked.push_back(fd);
      // Descriptor 0 gets the standard input answer; another number gets the standard output one.
      return fd == 0 ? c.stdinTTY : c.stdoutTTY;
    };
    EXPECT_EQ(startInteractive(c.json, isTTY), c.want) << c.json << c.stdinTTY << c.stdoutTTY;
    // Standard output is looked at only after standard input passed.
    if (!c.json && !c.stdinTTY) {
      EXPECT_THAT(asked, ElementsAre(0));
    }
    // JSON output rules prompts out by itself, so no descriptor may be queried at all.
    if (c.json) {
      EXPECT_THAT(asked, IsEmpty());
    }
  }
}

// A made-up environment.
EnvLookup envOf(std::map<std::string, std::string, std::less<>> vars) {
  // The map is moved into the closure, so the returned lookup owns its variables and stays usable
  // after envOf returns. std::less<> lets find take the string_view without building a string
  // first. An unset name gives an empty string, so the code under test cannot tell it from a
  // variable set to nothing.
  return [vars = std::move(vars)](std::string_view name) -> std::string {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(AnonStatePath, LivesInTheConfigurationDirectory) {
  // With both variables set, HARLUNE_CONFIG_DIR wins and is used as it stands; ".config/harlune"
  // is added only to HOME.
  EXPECT_EQ(anonStatePath(envOf({{"HARLUNE_CONFIG_DIR", "/srv/cfg"}, {"HOME", "/home/u"}})),
            "/srv/cfg/anon-session.json");
  EXPECT_EQ(anonStatePath(envOf({{"HOME", "/home/u"}})), "/home/u/.config/harlune/anon-session.json");
}

class StartClient : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  // Takes its executor from io, so io must stay declared above it: members are built in that order
  // and destroyed in reverse.
  discovery::Manager manager{io.get_executor(), discovery::Options{}};
  test::RecordingUI ui;
  test::TempDir tmp;
};

TEST_F(StartClient, FillsWhatStartGivesAndLeavesTheRestToDefaults) {
  config::Config cfg;
  cfg.Token = "tok";
  cfg.Name = "box";
  cfg.Server = "http://127.0.0.1:9";
  // Kept in a local shared pointer so that the check further down can compare the client's reader
  // with this very object.
  auto lines = std::make_shared<LineReader>(text_input(""));
  std::ostringstream out, err;
  tunnel::Client client;
  fillClient(client, cfg, manager, ui, tmp.file("cfg/config.json"), tmp.file("cfg/anon-session.json"),
             StartStreams{lines, &out, &err, true});

  EXPECT_EQ(client.Cfg.Token, "tok");
  EXPECT_EQ(client.Cfg.Server, "http://127.0.0.1:9");
  EXPECT_EQ(client.Version, "0.3.0");
  // Compared by address: the client refers to the caller's manager, console and output stream, so
  // these must outlive it.
  EXPECT_EQ(client.Discovery, &manager);
  EXPECT_EQ(client.UI, &ui);
  EXPECT_EQ(client.StatePath, tmp.file("cfg/anon-session.json"));
  EXPECT_TRUE(client.Interactive);
  EXPECT_EQ(client.Lines, lines);
  EXPECT_EQ(client.Out, &out);

  // From here on come the fields start leaves alone. They must still be null, empty or zero, so a
  // value newly set in fillClient fails here until the list is changed on purpose.
  EXPECT_EQ(client.Metrics, nullptr);
  EXPECT_EQ(client.Proxy.Client, nullptr);
  EXPECT_TRUE(client.Backoff.empty());
  EXPECT_EQ(client.HTTPClient, nullptr);
  EXPECT_EQ(client.MaxStreams, 0);
  EXPECT_EQ(client.StableAfter.count(), 0);
  EXPECT_FALSE(client.Sleep);

  // The callbacks are bound to this configuration file and console.
  ASSERT_TRUE(client.RememberEndpoint);
  // Both callbacks are called below, which is why a missing one stops the test.
  ASSERT_TRUE(client.ForgetEndpoint);
  client.RememberEndpoint("team-a");
  // cfg above carries a token and a name, yet the file gets the endpoint alone: the callback edits
  // what is on disk, here nothing, and does not write out the configuration held in memory.
  EXPECT_EQ(tmp.read("cfg/config.json"), "{\n  \"endpoint\": \"team-a\"\n}");
  client.ForgetEndpoint("team-a");
  // Removing the last key leaves an empty object; the file itself stays.
  EXPECT_EQ(tmp.read("cfg/config.json"), "{}");
  EXPECT_THAT(ui.lines(), IsEmpty());
}

// reportRunEnd chooses by the error first and the context second. A fatal error with a cancelled
// context still prints its message and gives 1; without an error, a cancelled context gives "bye"
// and an uncancelled one prints nothing, both with code 0. For a fatal error the "connect" prefix
// added by wrap is dropped, while another error keeps it, as in "dial tunnel: refused".
TEST_F(StartClient, RunEndIsReported) {
  struct Case {
    std::string name;
    // A default-built Error stands for a run that ended without one.
    Error err;
    bool signalled;
    int wantCode;
    std::vector<std::string> wantLines;
  } cases[] = {
      {"fatal error shows its message alone",
       wrap(tunnel::fatal(4401, "token rejected: run `harlune login`"), "connect"), false, 1,
       {"error: token rejected: run `harlune login`"}},
      {"fatal error after a signal still fails", tunnel::fatal(4402, "plan limit reached"), true, 1,
       {"error: plan limit reached"}},
      {"any other error shows its whole text", wrap(Error::make("refused"), "dial tunnel"), false, 1,
       {"error: dial tunnel: refused"}},
      {"stopped by a signal says goodbye", Error{}, true, 0, {"bye"}},
      {"an expired anonymous session ends quietly", Error{}, false, 0, {}},
  };
  for (const Case& c : cases) {
    test::RecordingUI lines;
    Context ctx = Context::root(io.get_executor());
    // Cancelling the root context plays the part of the signal. The context and the console are
    // made anew for each row, so neither a cancellation nor a printed line carries over to the
    // next.
    if (c.signalled) ctx.cancel();
    EXPECT_EQ(reportRunEnd(c.err, ctx, lines), c.wantCode) << c.name;
    EXPECT_EQ(lines.lines(), c.wantLines) << c.name;
  }
}

class SavedEndpoint : public ::testing::Test {
 protected:
  std::string path() const { return tmp.file("cfg/config.json"); }
  test::TempDir tmp;
  test::RecordingUI ui;
};

// Each row runs one callback once and compares the whole file text, so key order, indentation and
// the absence of a final newline are all part of the check. The last row also shows that a key the
// configuration does not know is lost in the rewrite.
TEST_F(SavedEndpoint, RememberAndForgetEditOnlyTheEndpoint) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file
    bool remember;
    std::string slug;
    std::string after;
  } cases[] = {
      {"remember into a missing file", std::nullopt, true, "team-a", "{\n  \"endpoint\": \"team-a\"\n}"},
      {"remember replaces the saved slug and keeps the rest",
       R"({"token": "t", "machineId": "m-1", "endpoint": "old", "providers": ["http://p:1"]})", true, "New",
       "{\n  \"token\": \"t\",\n  \"machineId\": \"m-1\",\n  \"endpoint\": \"New\",\n  \"providers\": [\n    "
       "\"http://p:1\"\n  ]\n}"},
      {"forget the saved slug", R"({"machineId": "m-1", "endpoint": "team-a"})", false, "team-a",
       "{\n  \"machineId\": \"m-1\"\n}"},
      {"forget compares letter case", R"({"endpoint": "Team-A"})", false, "team-a",
       "{\n  \"endpoint\": \"Team-A\"\n}"},
      {"forget leaves another slug", R"({"endpoint": "team-b"})", false, "team-a", "{\n  \"endpoint\": \"team-b\"\n}"},
      // The file is written back in its own form even when nothing changed.
      {"forget rewrites an unchanged file", "{\"endpoint\":\"team-b\",\"unknown\":1}", false, "x",
       "{\n  \"endpoint\": \"team-b\"\n}"},
  };
  for (const Case& c : cases) {
    // Clears the previous row's file, since a row without a "before" text needs it absent. The
    // result is ignored because there may be nothing to remove.
    std::remove(path().c_str());
    if (c.before) tmp.write("cfg/config.json", *c.before);
    // The path and console are bound here; the slug arrives only with the call.
    auto callback = c.remember ? rememberEndpoint(path(), ui) : forgetEndpoint(path(), ui);
    callback(c.slug);
    EXPECT_EQ(tmp.read("cfg/config.json"), c.after) << c.name;
    // The file can hold a token, so it must be readable and writable by its owner alone after
    // every edit, also when the callback changed nothing.
    EXPECT_EQ(test::file_mode(path()), 0600u) << c.name;
  }
  // One console serves all rows, so a warning from any of them shows up here.
  EXPECT_THAT(ui.lines(), IsEmpty());
}

TEST_F(SavedEndpoint, FailuresAreWarningsWithTheirWords) {
  // A configuration that is not JSON is left as it is.
  tmp.write("cfg/config.json", "{not json");
  // The order of the four calls in this test matters: their warnings gather in one console and are
  // compared by index below, as forget, remember, remember, forget.
  forgetEndpoint(path(), ui)("team-a");
  rememberEndpoint(path(), ui)("team-a");
  EXPECT_EQ(tmp.read("cfg/config.json"), "{not json");

  // A directory that cannot be made: below a regular file.
  tmp.write("plain", "x");
  // "plain" is a regular file, so no directory can be made under it. The expected message names
  // "plain" itself, the path element in the way, and not the deeper directory.
  const std::string unwritable = tmp.file("plain/cfg/config.json");
  rememberEndpoint(unwritable, ui)("team-a");
  forgetEndpoint(unwritable, ui)("team-a");

  const auto lines = ui.lines();
  // The checks below index up to 3, so a wrong count has to stop the test.
  ASSERT_EQ(lines.size(), 4u);
  // What follows the path is the parser's own wording, so only the part before it is compared.
  EXPECT_THAT(lines[0], StartsWith("warn: could not remove the saved endpoint: parse " + path() + ": "));
  EXPECT_THAT(lines[1], StartsWith("warn: could not remember the endpoint choice: parse " + path() + ": "));
  EXPECT_EQ(lines[2], "warn: could not remember the endpoint choice: mkdir " + tmp.file("plain") +
                          ": not a directory");
  EXPECT_EQ(lines[3], "warn: could not remove the saved endpoint: mkdir " + tmp.file("plain") + ": not a directory");
}

}  // namespace
}  // namespace harlune::cli

namespace harlune::cli {
namespace {

TEST(StartMetricsListen, ABarePortListensOnLoopbackAndABadAddressIsNamed) {
  boost::asio::io_context io;
  // Port 0 asks the system for a free port, so the test cannot collide with another program;
  // port() must then report the real number, not 0.
  auto bare = openMetricsListener(io.get_executor(), "0");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ((*bare)->options().address, "127.0.0.1");
  EXPECT_NE((*bare)->port(), 0);
  auto named = openMetricsListener(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(named) << named.error().message();
  // The port the first one holds cannot be taken twice.
  auto taken = openMetricsListener(io.get_executor(), "127.0.0.1:" + std::to_string((*bare)->port()));
  // bare is still in scope and holds its port, so this second bind has to fail.
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().message(), ::testing::StartsWith("--metrics-listen: "));
  // Three ways to be malformed: no address or port at all, an address without a port, and a port
  // that is not a number.
  for (std::string_view bad : {"nonsense", "127.0.0.1", "localhost:x"}) {
    auto got = openMetricsListener(io.get_executor(), bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith("--metrics-listen: listen address ")) << bad;
  }
}

}  // namespace
}  // namespace harlune::cli
