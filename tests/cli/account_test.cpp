// End-to-end: `harlune login` and `harlune logout` on the configuration file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "cli/binary_fixture.hpp"
#include "support/pty_session.hpp"

namespace harlune::cli {
namespace {

using test::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs login and logout as a user would, judging them by exit code, both output streams and the
// exact bytes of the configuration file.
class Account : public BinaryTest {
 protected:
  // `harlune login` on a terminal, run by a shell that then shows the
  // terminal's settings (as the user's next program finds them) and the
  // exit code. The shell outlives a Ctrl-C meant for the agent.
  std::unique_ptr<test::PtySession> loginOnATerminal() {
    // The word after the script becomes $0, so the harlune command line starts at $1 and "$@" runs
    // it unchanged. The trap catches SIGINT with a no-op instead of ignoring it: an ignored signal
    // would be inherited by the child, and Ctrl-C would then not end login. $? is saved at once
    // because stty would overwrite it.
    std::vector<std::string> args = {"-c", "trap : INT; \"$@\"; code=$?; stty -a; echo \"exit=$code\"", "sh"};
    for (std::string& word : test::command_line(HARLUNE_BINARY, {"login"})) args.push_back(std::move(word));
    return std::make_unique<test::PtySession>("/bin/sh", args, environment({"TERM=dumb"}));
  }
};

// Whether stty's report shows echo on ("echo") rather than off ("-echo").
bool echoOn(const std::string& sttyReport) {
  // Splitting into whole words matters: stty also reports settings such as echoe and echok, which
  // a substring search for "echo" would match.
  std::istringstream words(sttyReport);
  bool on = false;
  for (std::string w; words >> w;) {
    if (w == "echo") on = true;
    if (w == "-echo") return false;
  }
  // Stays false when neither word was found, so a missing report does not pass as echo being on.
  return on;
}

// Ends in a space and no newline, so whatever is written to the error stream next continues on the
// same line.
constexpr const char* kPrompt = "Paste your agent token (from the Harlune portal): ";

// A --token value wins over HARLUNE_TOKEN, a blank one counts as not given, and the prompt comes
// last. Of the typed input just the first line is used: "  tok-typed \r\nextra line\n" gives
// "tok-typed".
TEST_F(Account, TokenSourcesAreTrimmed) {
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    std::optional<std::string> input;
    std::string wantToken, wantErr;
  } cases[] = {
      {"flag", {"login", "--token", "  tok-flag \t"}, {"HARLUNE_TOKEN=tok-env"}, std::nullopt, "tok-flag", ""},
      {"blank flag falls back to the environment", {"login", "--token", "   "}, {"HARLUNE_TOKEN= tok-env "},
       std::nullopt, "tok-env", ""},
      {"prompt", {"login"}, {}, std::string("  tok-typed \r\nextra line\n"), "tok-typed", kPrompt},
      {"prompt at end of input without newline", {"login"}, {}, std::string("tok-last"), "tok-last", kPrompt},
  };
  for (const Case& c : cases) {
    // Each case must create the file itself, or the content and the permission bits checked below
    // could be left over from the case before.
    std::remove(configPath().c_str());
    RunResult r = harlune(c.args, c.env, c.input);
    EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "Token saved to " + configPath() + "\n") << c.name;
    // The prompt belongs to the error stream; an empty wantErr therefore also proves that nobody
    // was asked when a flag or the environment supplied the token.
    EXPECT_EQ(r.err, c.wantErr) << c.name;
    EXPECT_EQ(tmp.read("cfg/config.json"), "{\n  \"token\": \"" + c.wantToken + "\"\n}") << c.name;
    EXPECT_EQ(test::file_mode(configPath()), 0600u) << c.name;
    EXPECT_EQ(test::file_mode(configDir()), 0700u) << c.name;
  }
}

TEST_F(Account, NoTokenAnywhere) {
  // No input at all and a blank line must end the same way: the prompt, then the message directly
  // behind it, exit code 1 and no file written.
  for (std::optional<std::string> input : {std::optional<std::string>(), std::optional<std::string>(" \n")}) {
    RunResult r = harlune({"login"}, {}, input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(kPrompt) + "no token provided\n");
  }
  EXPECT_FALSE(configExists());
}

TEST_F(Account, LoginStoresServerEndpointAndNameAsGiven) {
  // The keys stand here in another order than in the expected result, where token comes first and
  // providers last: the order in the saved file does not follow the file that was read.
  tmp.write("cfg/config.json", R"({"machineId": "m-1", "server": "https://old.example", "providers": ["http://p:1"]})");
  RunResult slug = harlune({"login", "--token", "t", "-e", "Team-A", "--name", "box 1"});
  EXPECT_EQ(slug.exitCode, 0) << slug.err;
  EXPECT_EQ(slug.err, "");
  EXPECT_EQ(tmp.read("cfg/config.json"),
            "{\n  \"token\": \"t\",\n  \"machineId\": \"m-1\",\n  \"name\": \"box 1\",\n  \"server\": "
            "\"https://old.example\",\n  \"endpoint\": \"Team-A\",\n  \"providers\": [\n    \"http://p:1\"\n  ]\n}");

  // A URL in --endpoint names the server, over --server, with a notice.
  RunResult url = harlune({"login", "--token", "t2", "--server", "https://a.example", "--endpoint", "https://b.example/"});
  EXPECT_EQ(url.exitCode, 0) << url.err;
  EXPECT_EQ(url.err, "notice: --endpoint <url> is deprecated: use --server <url>\n");
  const std::string saved = tmp.read("cfg/config.json");
  EXPECT_THAT(saved, HasSubstr("\"server\": \"https://b.example/\""));
  EXPECT_THAT(saved, HasSubstr("\"token\": \"t2\""));
  EXPECT_THAT(saved, HasSubstr("\"endpoint\": \"Team-A\"")) << "the stored slug stays";

  // Other flags are not stored.
  RunResult other = harlune({"login", "--token", "t3", "--app-url", "https://app.example", "--provider", "http://q:2"});
  EXPECT_EQ(other.exitCode, 0) << other.err;
  EXPECT_THAT(tmp.read("cfg/config.json"), ::testing::Not(HasSubstr("app.example")));
  EXPECT_THAT(tmp.read("cfg/config.json"), ::testing::Not(HasSubstr("q:2")));
}

TEST_F(Account, LogoutKeepsEverythingButTheToken) {
  tmp.write("cfg/config.json", R"({"token": "t", "machineId": "m-1", "endpoint": "team"})");
  RunResult first = harlune({"logout"});
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.out, "Logged out. The machine id is kept.\n");
  EXPECT_EQ(first.err, "");
  // The token key disappears altogether instead of staying behind with an empty value.
  EXPECT_EQ(tmp.read("cfg/config.json"), "{\n  \"machineId\": \"m-1\",\n  \"endpoint\": \"team\"\n}");

  // Logout goes by the saved file: a token in the environment does not count as being logged in,
  // and having nothing to remove is still a success.
  RunResult second = harlune({"logout"}, {"HARLUNE_TOKEN=env-token"});
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.out, "Not logged in.\n");
}

TEST_F(Account, LoginLogoutRoundTrip) {
  ASSERT_EQ(harlune({"login", "--token", "abc"}).exitCode, 0);
  ASSERT_EQ(harlune({"logout"}).exitCode, 0);
  // Removing the last key leaves an empty object, not a missing file, and the next login must be
  // able to read it.
  EXPECT_EQ(tmp.read("cfg/config.json"), "{}");
  ASSERT_EQ(harlune({"login", "--token", "def"}).exitCode, 0);
  EXPECT_EQ(tmp.read("cfg/config.json"), "{\n  \"token\": \"def\"\n}");
  // Three saves must leave no temporary or backup file beside the configuration.
  EXPECT_EQ(tmp.list("cfg"), std::vector<std::string>{"config.json"});
}

TEST_F(Account, UnwritableConfigurationDirectory) {
  // A regular file where a parent directory is needed makes mkdir fail even for root, which
  // permission bits would not do. The error names that parent, not the cfg below it.
  tmp.write("plain", "x");
  const std::string dir = "HARLUNE_CONFIG_DIR=" + tmp.file("plain/cfg");
  RunResult login = harlune({"login", "--token", "t"}, {dir});
  EXPECT_EQ(login.exitCode, 1);
  EXPECT_EQ(login.out, "");
  EXPECT_EQ(login.err, "error: mkdir " + tmp.file("plain") + ": not a directory\n");
}

// A token typed at a terminal is not shown, also when the user gives up with
// Ctrl-C halfway, and the terminal echoes again once login is over.
TEST_F(Account, TheTokenTypedAtATerminalIsNotShown) {
  {
    auto term = loginOnATerminal();
    ASSERT_EQ(term->error(), "");
    // Waiting for the prompt keeps the test from typing while the terminal may still be echoing.
    ASSERT_TRUE(term->wait_for(kPrompt)) << term->screen();
    // The carriage return is what the Enter key sends.
    term->type("tok-secret-1\r");
    ASSERT_TRUE(term->wait_for("exit=0")) << term->screen();
    // This is the shell's own status, that of its final echo; login's code is the "exit=" text on
    // the screen.
    EXPECT_EQ(term->wait_exit(), 0);
    const std::string& screen = term->screen();
    EXPECT_THAT(screen, Not(HasSubstr("tok-secret-1")));
    // The line break the terminal did not show ends the prompt's line.
    EXPECT_THAT(screen, HasSubstr(std::string(kPrompt) + "\r\nToken saved to " + configPath() + "\r\n"));
    // The search for echo starts behind login's last message, so that it reads the stty report
    // made after login ended.
    const size_t saved = screen.find("Token saved to");
    ASSERT_NE(saved, std::string::npos) << screen;
    EXPECT_TRUE(echoOn(screen.substr(saved))) << screen;
    EXPECT_THAT(tmp.read("cfg/config.json"), HasSubstr("\"token\": \"tok-secret-1\""));
  }
  // Without this the token saved above would make the configExists() check at the end of the next
  // block fail.
  std::remove(configPath().c_str());
  {
    auto term = loginOnATerminal();
    ASSERT_EQ(term->error(), "");
    ASSERT_TRUE(term->wait_for(kPrompt)) << term->screen();
    term->type("tok-half");
    term->interrupt();
    // 130 is 128 plus 2, the number of SIGINT: the shell's code for a program ended by Ctrl-C.
    ASSERT_TRUE(term->wait_for("exit=130")) << term->screen();
    EXPECT_EQ(term->wait_exit(), 0);
    const std::string& screen = term->screen();
    EXPECT_THAT(screen, Not(HasSubstr("tok-half")));
    // An interrupt must not be treated as an empty answer to the prompt.
    EXPECT_THAT(screen, Not(HasSubstr("no token provided")));
    EXPECT_TRUE(echoOn(screen.substr(screen.find(kPrompt)))) << screen;
    EXPECT_FALSE(configExists());
  }
}

}  // namespace
}  // namespace harlune::cli
