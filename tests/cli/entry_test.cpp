// End-to-end: the built binary, run with a temporary configuration
// directory and an environment of our choosing.
#include "cli/binary_fixture.hpp"
#include "support/fake_tunnel_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/regex.hpp>

namespace harlune::cli {
namespace {

using test::RunResult;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// `endpoints` without a token stops at once with this line, before any
// network access: the probe that a resolved command was dispatched.
constexpr const char* kNoAccount =
    "endpoints need an account: run `harlune login` first (anonymous sessions have a single ephemeral URL)\n";

// `start` against a tunnel server that refuses the token ends with this
// message after its discovery pass: the probe that start was dispatched.
constexpr std::string_view kRejected =
    "the agent token was rejected. Run `harlune login` with a valid token (or `harlune logout` to run anonymously)";

// Covers what happens before a command does its work: choosing the command, parsing flags, loading
// the configuration and making the machine id. Two probes, kNoAccount and kRejected, show that a
// run got through these steps.
class Entry : public BinaryTest {
 protected:
  // Refusing the handshake with 401 makes start end by itself; a start that connected would keep
  // running and harlune() would wait for it.
  Entry() { refusing.refuse_handshakes(401); }

  // The environment that makes start give up at once: a token that the
  // tunnel server refuses.
  std::vector<std::string> refusedToken() const {
    // Tests append their own entries to this list; environment() lets a later entry win over an
    // earlier one of the same name.
    return {"HARLUNE_TOKEN=bad", "HARLUNE_SERVER=" + refusing.base_url()};
  }

  test::FakeTunnelServer refusing;
  // The usage text as help prints it.
  std::string usage() {
    // The static keeps the text of the first run, so further calls in the same process start no
    // other binary.
    static const std::string text = harlune({"help"}).out;
    return text;
  }
};

TEST_F(Entry, StartIsTheDefaultCommand) {
  // An empty command line or a first word beginning with a dash means start. "--", a lone "-" and
  // the first positional word each end the flags, so the "--bogus" behind them is not reported as
  // unknown.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"--json"}, {"start", "--json"}, {"--dialect", "OLLAMA"}, {"-e", "a", "--endpoint", "b"},
           {"--verbose", "--", "--bogus"}, {"--no-discover", "positional", "--bogus"}, {"-", "--bogus"}}) {
    RunResult r = harlune(args, refusedToken());
    // The label also serves as data: further down it is searched for "--json" to decide which
    // output form to expect.
    std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(r.exitCode, 1) << label;
    EXPECT_EQ(r.err, "") << label;
    EXPECT_THAT(r.out, HasSubstr("harlune 0.3.0 - discovering local model servers...")) << label;
    EXPECT_THAT(r.out, HasSubstr(kRejected)) << label;
    // Only the cases with --json write JSON lines.
    EXPECT_EQ(r.out.starts_with("{\"event\":"), label.find("--json") != std::string::npos) << label << r.out;
  }
  // The run got as far as the machine id.
  EXPECT_THAT(tmp.read("cfg/config.json"), StartsWith("{\n  \"machineId\": \""));
}

TEST_F(Entry, HelpAndUsage) {
  // Words and flags after help are ignored, even unknown ones.
  RunResult help = harlune({"help", "extra", "--bogus"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "");
  const std::string& text = help.out;
  // Pins the length of the usage text, so a line added to or removed from it has to be counted
  // here as well.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 35);
  EXPECT_THAT(text, StartsWith("harlune - expose your local AI models through a public URL\n\nUsage:\n"));
  EXPECT_THAT(text, HasSubstr("\n  --provider <url>    extra provider URL, repeatable (e.g. http://192.168.1.20:8000)\n"));
  EXPECT_THAT(text, HasSubstr("\n  --server <url>      tunnel server base URL (default https://tunnel.harlune.dev; env "
                              "HARLUNE_SERVER)\n"));
  EXPECT_THAT(text, HasSubstr("\n                      (default https://app.harlune.dev; env HARLUNE_APP_URL)\n"));
  EXPECT_THAT(text, HasSubstr("\n  --app-url <url>     web portal used for the \"try it in your browser\" chat link\n"));
  EXPECT_THAT(text, testing::EndsWith(
                        "  Example: harlune install glm      # install Ollama if missing, then a GLM model that fits\n"));

  // A help flag among the flags: the usage text on the error stream, success.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"status", "-help"}, {"update", "--json", "--h"}, {"login", "--help"}}) {
    // A help flag works behind a command word and with one dash or two. Unlike the help command it
    // leaves standard output empty, so a script reading status or update output does not get the
    // usage text as data.
    RunResult r = harlune(args);
    std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(r.exitCode, 0) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, text) << label;
  }
  EXPECT_FALSE(configExists()) << "help reads no configuration";
}

TEST_F(Entry, VersionLine) {
  RunResult version = harlune({"version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.err, "");
  // regex_match has to cover the whole output, so extra text before or after the line fails. The
  // commit and build time vary from build to build and are checked by form.
  const boost::regex versionForm(R"re(harlune 0\.3\.0 \([0-9a-z]+, \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\) linux/[a-z0-9]+\n)re");
  EXPECT_TRUE(boost::regex_match(version.out, versionForm)) << version.out;
  // As the first word, --version acts like the version command: what follows is not parsed, so
  // "--bogus" raises no error.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--version"}, {"--version", "--bogus"}, {"version", "extra", "--bogus"}}) {
    RunResult r = harlune(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, version.out) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
  }
  // Behind a command word, --version is an ordinary flag that start does not define, hence the
  // usage error and exit code 2.
  RunResult late = harlune({"start", "--version"});
  EXPECT_EQ(late.exitCode, 2);
  EXPECT_EQ(late.out, "");
  EXPECT_EQ(late.err, "flag provided but not defined: -version\n" + usage());
  EXPECT_FALSE(configExists());
}

TEST_F(Entry, UnknownCommands) {
  // Command words are case-sensitive, and an empty argument is an unknown word, not a request for
  // the default command.
  for (std::string word : {"", "bogus", "Start", "Help"}) {
    RunResult r = harlune({word, "--json"});
    EXPECT_EQ(r.exitCode, 2) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, "unknown command \"" + word + "\"\n\n" + usage()) << word;
  }
  // The word is quoted with escapes, so the tab appears as the two characters \t.
  RunResult control = harlune({"a\tb"});
  EXPECT_THAT(control.err, StartsWith("unknown command \"a\\tb\"\n\n"));
  EXPECT_FALSE(configExists());
}

// Reports name the flag with one dash however it was typed: "--bogus" becomes "-bogus". The badly
// formed "---json" is repeated as it stands. The last case shows that flags belong to their
// command: install takes -model, update does not.
TEST_F(Entry, FlagErrorsPrintReportAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string report;
  };
  const Case cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"status", "--token"}, "flag needs an argument: -token"},
      {{"models", "--json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"endpoints", "---json"}, "bad flag syntax: ---json"},
      {{"update", "-model", "x"}, "flag provided but not defined: -model"},
  };
  for (const Case& c : cases) {
    RunResult r = harlune(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.report;
    EXPECT_EQ(r.out, "") << c.report;
    // The usage text follows the report directly; for an unknown command there is a blank line
    // between them.
    EXPECT_EQ(r.err, c.report + "\n" + usage());
  }
  EXPECT_FALSE(configExists()) << "flag errors come before the configuration";
}

TEST_F(Entry, DialectCheck) {
  RunResult bad = harlune({"status", "--dialect", "llama"});
  // A wrong value is a usage error with code 2, but the message names the choices itself and the
  // usage text is left out.
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "unknown dialect \"llama\" (use openai, anthropic, gemini or ollama)\n");
  EXPECT_FALSE(configExists());

  // Case does not matter, and "Ollama-Native" is accepted as well. Reaching the account message
  // proves that the value passed the check.
  for (std::string ok : {"openai", "Anthropic", "GEMINI", "ollama", "Ollama-Native"}) {
    RunResult r = harlune({"endpoints", "--dialect=" + ok});
    EXPECT_EQ(r.err, kNoAccount) << ok;
  }
  // Dialects from the environment are not checked at the entry.
  RunResult env = harlune({"endpoints"}, {"HARLUNE_DIALECT=llama"});
  EXPECT_EQ(env.err, kNoAccount);
}

TEST_F(Entry, UpdatePrintsInstallerLineAfterLoadingConfiguration) {
  const std::string line =
      "self-update is not available yet; re-run the installer: curl -fsSL "
      "https://get.harlune.dev/cli/downloads/install.sh | sh  (Windows: irm "
      "https://get.harlune.dev/cli/downloads/install.ps1 | iex)\n";
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"update"}, {"update", "--json"}}) {
    RunResult r = harlune(args);
    // Update reports failure because nothing was updated, and --json changes neither the text nor
    // the stream.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, line);
  }
  EXPECT_FALSE(configExists()) << "update makes no machine id";

  // An opening bracket alone is not valid JSON. The parse error replaces the installer line, so
  // the configuration is read first even though update prints fixed text.
  tmp.write("cfg/config.json", "[");
  RunResult broken = harlune({"update"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_THAT(broken.err, StartsWith("error: parse " + configPath() + ": "));
}

TEST_F(Entry, BrokenConfigurationStopsEveryCommandButHelpVersionInstall) {
  struct Content {
    // What must follow the path in the error. An empty cause leaves the parser's wording open,
    // while the wrong types are matched against a full sentence naming the key.
    std::string text, cause;
  };
  const Content contents[] = {
      {"{\"token\": ", ""},  // cut short: the reader's own words follow
      {"not json", ""},
      {R"({"token": 42})", R"(json: cannot read number into "token" (want string))"},
      {R"({"providers": "http://x"})", R"(json: cannot read string into "providers" (want array of strings))"},
  };
  for (const Content& c : contents) {
    tmp.write("cfg/config.json", c.text);
    // Includes login and logout, which save the file: they must stop as well, or they would
    // replace content that the user could still repair.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"--json"}, {"start"}, {"status"}, {"models"}, {"endpoints"}, {"login"}, {"logout"}, {"update"}}) {
      RunResult r = harlune(args);
      std::string label = c.text + " " + ::testing::PrintToString(args);
      EXPECT_EQ(r.exitCode, 1) << label;
      EXPECT_EQ(r.out, "") << label;
      EXPECT_THAT(r.err, StartsWith("error: parse " + configPath() + ": " + c.cause)) << label;
      // Exactly one line, so neither the usage text nor a login prompt may follow the error.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << label << ": " << r.err;
    }
    // Checked after the nine commands have run on the same file.
    EXPECT_EQ(tmp.read("cfg/config.json"), c.text) << "nothing rewrites a broken file";
  }
  EXPECT_EQ(harlune({"help"}).exitCode, 0);
  EXPECT_EQ(harlune({"version"}).exitCode, 0);
  // install reads no configuration: a broken file does not stop it.
  RunResult install = harlune({"install", "glm", "qwen"});
  // Two names are one too many for install, so it ends on its own argument error before installing
  // anything; that error also shows that it got past the broken file.
  EXPECT_EQ(install.exitCode, 2);
  EXPECT_EQ(install.err, "error: expected at most one runner or model family, got: [glm qwen]\n");
}

TEST_F(Entry, UnreadableConfigurationIsAnError) {
  ASSERT_EQ(::mkdir(configDir().c_str(), 0700), 0);
  // A directory in place of the file gives a read error for root too. Such an error must stop the
  // command, unlike a file that does not exist, which counts as an empty configuration.
  ASSERT_EQ(::mkdir(configPath().c_str(), 0700), 0);
  RunResult r = harlune({"status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: read " + configPath() + ": is a directory\n");
}

TEST_F(Entry, MachineIdIsMadeOnceAndKeptPrivate) {
  // The command fails for lack of an account, but the id has been saved by then.
  RunResult first = harlune({"endpoints"});
  EXPECT_EQ(first.err, kNoAccount);
  const std::string saved = tmp.read("cfg/config.json");
  // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  const boost::regex savedForm(R"re(\{\n  "machineId": "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\n\})re");
  ASSERT_TRUE(boost::regex_match(saved, savedForm)) << saved;
  EXPECT_EQ(test::file_mode(configPath()), 0600u);
  EXPECT_EQ(test::file_mode(configDir()), 0700u);

  // A second run that made a new id would change the text compared next.
  harlune({"endpoints"});
  EXPECT_EQ(tmp.read("cfg/config.json"), saved) << "an existing id is kept";
  EXPECT_EQ(tmp.list("cfg"), std::vector<std::string>{"config.json"});
}

TEST_F(Entry, AccountCommandsRunBeforeTheMachineId) {
  RunResult logout = harlune({"logout"});
  EXPECT_EQ(logout.exitCode, 0);
  EXPECT_EQ(logout.out, "Not logged in.\n");
  // Logging out with nothing saved must not create the file.
  EXPECT_FALSE(configExists());

  RunResult login = harlune({"login", "--token", "t"});
  EXPECT_EQ(login.exitCode, 0);
  // The exact text shows that login adds no id of its own; a later command such as endpoints makes
  // it.
  EXPECT_EQ(tmp.read("cfg/config.json"), "{\n  \"token\": \"t\"\n}") << "stored without a machine id";
}

TEST_F(Entry, ConfigurationDirectoryFromXDG) {
  // The empty value unsets the variable that the fixture provides, which would otherwise decide
  // the directory. "harlune" is appended to the XDG path.
  RunResult r = harlune({"endpoints"}, {"HARLUNE_CONFIG_DIR=", "XDG_CONFIG_HOME=" + tmp.file("xdg")});
  EXPECT_EQ(r.err, kNoAccount);
  EXPECT_THAT(tmp.read("xdg/harlune/config.json"), StartsWith("{\n  \"machineId\""));
  EXPECT_FALSE(configExists());
}

TEST_F(Entry, UnwritableConfigurationDirectoryWarnsAndContinues) {
  // The parent of the configuration directory is a regular file, so it cannot be created whatever
  // the user's rights.
  tmp.write("plain", "not a directory");
  const std::string dir = "HARLUNE_CONFIG_DIR=" + tmp.file("plain/harlune");
  const std::string warning = "warning: cannot persist machine id: mkdir " + tmp.file("plain") + ": not a directory\n";
  std::vector<std::string> env = refusedToken();
  env.push_back(dir);
  RunResult start = harlune({"start", "--no-discover"}, env);
  // Code 1 comes from the refused token, not from the warning: the run went on to the tunnel
  // server without a saved id.
  EXPECT_EQ(start.exitCode, 1);
  EXPECT_EQ(start.err, warning);
  EXPECT_THAT(start.out, HasSubstr(kRejected));
  RunResult endpoints = harlune({"endpoints"}, {dir});
  EXPECT_EQ(endpoints.exitCode, 1);
  // The warning comes before the command's own message and appears once.
  EXPECT_EQ(endpoints.err, warning + kNoAccount);
  EXPECT_EQ(tmp.read("plain"), "not a directory");
}

TEST_F(Entry, DeprecationNoticesInSourceOrder) {
  RunResult r = harlune({"endpoints", "--endpoint", "https://flag.example"}, {"HARLUNE_ENDPOINT=wss://env.example"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "notice: --endpoint https://flag.example is deprecated: use --server https://flag.example (--endpoint now "
            "takes an endpoint slug)\n"
            "notice: HARLUNE_ENDPOINT=wss://env.example is deprecated: use HARLUNE_SERVER=wss://env.example "
            "(HARLUNE_ENDPOINT now takes an endpoint slug)\n" +
                std::string(kNoAccount));

  // A URL in the file's endpoint is migrated silently.
  tmp.write("cfg/config.json", R"({"endpoint": "https://file.example"})");
  RunResult file = harlune({"endpoints"});
  // Comparing the whole error stream proves the silence: a notice would stand before the account
  // message.
  EXPECT_EQ(file.err, kNoAccount);
  EXPECT_THAT(tmp.read("cfg/config.json"), HasSubstr("\"server\": \"https://file.example\""));
}

}  // namespace
}  // namespace harlune::cli
