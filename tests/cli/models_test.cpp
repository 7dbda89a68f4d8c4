// End-to-end: `harlune models` against model servers on loopback ports, and
// the --provider check at the entry. Discovery is limited to the servers the
// test starts (--provider URLs with --no-discover), so whatever listens on
// this machine's well-known ports never shows up.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/fake_model_servers.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace harlune::cli {
namespace {

using test::RunResult;

// The tests here run the models command, and a few others, as a separate process and compare the
// exit code, the error text and the whole report. Each test starts its fake servers first and
// passes their URLs by flag or environment, because the ports are known only then. The expected
// text and IDs are built from those ports with hostPort() and id(). All runs of one test share a
// temporary directory as home and configuration directory, so a file written there affects each
// later run of that test that gets as far as reading it.
class Models : public ::testing::Test {
 protected:
  RunResult harlune(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    // TERM names a terminal with colours, so a report without escape codes can't be put down to a
    // terminal that lacks them.
    std::vector<std::string> env{"HOME=" + tmp.file("home"), "HARLUNE_CONFIG_DIR=" + tmp.file("cfg"),
                                 "PATH=/usr/bin:/bin", "TERM=xterm-256color"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    RunResult r = test::run_binary(HARLUNE_BINARY, args, {.env = env, .cwd = tmp.path()});
    EXPECT_EQ(r.spawnError, "");
    EXPECT_FALSE(r.timedOut) << ::testing::PrintToString(args);
    return r;
  }

  static std::string hostPort(const test::FakeModelServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }
  // The dots and the colon of the address become dashes: port 8000 gives p-127-0-0-1-8000.
  static std::string id(const test::FakeModelServer& s) { return "p-127-0-0-1-" + std::to_string(s.port()); }

  test::TempDir tmp;
};

TEST_F(Models, TextReportListsEveryModelWithoutColour) {
  std::vector<std::string> many;
  // Gives 12 names, model-10 to model-21. With two digits throughout, sorting them as text keeps
  // them in number order.
  for (int i = 10; i < 22; ++i) many.push_back("model-" + std::to_string(i));  // more than the 8 shown by default
  test::FakeModelServer ollama(test::ollama_spec({"qwen:7b", "llama3:8b"}, {"qwen:7b"}));
  test::FakeModelServer openai(test::openai_spec(many));
  test::ModelServerSpec twoDialects = test::openai_spec({"shared"});
  twoDialects.anthropic = true;
  // "shared" is offered under both dialects but must be listed and counted once, so this server
  // has 2 models and not 3.
  twoDialects.anthropicModels = {"claude-local", "shared"};
  test::FakeModelServer both(twoDialects);

  // The second URL has no scheme and ends in a slash, so the short form of an address is covered
  // too.
  RunResult r = harlune({"models", "--no-discover", "--provider", ollama.base_url(), "--provider",
                         hostPort(openai) + "/", "--provider", both.base_url()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");

  struct Entry {
    std::string id, block;
  };
  std::vector<Entry> entries{
      {id(ollama), "   - Ollama (" + hostPort(ollama) + ")  [ollama-native]  2 model(s)\n       llama3:8b\n       qwen:7b\n"},
      {id(both), "   - model server (" + hostPort(both) + ")  [openai,anthropic]  2 model(s)\n       claude-local\n"
                 "       shared\n"},
  };
  std::string openaiBlock = "   - model server (" + hostPort(openai) + ")  [openai]  12 model(s)\n";
  for (const auto& m : many) openaiBlock += "       " + m + "\n";
  entries.push_back({id(openai), openaiBlock});
  // The report is ordered by ID, and the ports change from run to run, so the order has to be
  // worked out here. IDs compare as text: one ending in 10000 comes before one ending in 9000.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });

  std::string want = "  Providers\n";
  for (const auto& e : entries) want += e.block;
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(Models, JsonReportIsOneProvidersLine) {
  test::FakeModelServer gemini(test::gemini_spec({"gemma-3"}));
  test::FakeModelServer empty(test::openai_spec({}));
  test::ModelServerSpec twoDialects = test::openai_spec({"gpt"});
  twoDialects.anthropic = true;
  twoDialects.anthropicModels = {"claude"};
  test::FakeModelServer both(twoDialects);

  // The forced dialect holds for the user's URLs.
  RunResult r = harlune({"models", "--json", "--no-discover", "--dialect", "OpenAI", "--provider", gemini.base_url(),
                         "--provider", empty.base_url(), "--provider", both.base_url()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Emptiness is checked first because back() must not be called on an empty string. If the first
  // line end is also the last character, the output is exactly one line.
  ASSERT_FALSE(r.out.empty());
  ASSERT_EQ(r.out.back(), '\n');
  ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  auto line = json::parse(r.out);
  ASSERT_TRUE(line) << r.out;
  const auto& obj = line->as_object();
  EXPECT_EQ(obj.at("event").as_string(), "providers");
  EXPECT_TRUE(obj.contains("ts"));
  const auto& providers = obj.at("providers").as_array();
  // The Gemini server is not asked for Gemini under a forced "openai".
  ASSERT_EQ(providers.size(), 2u);
  // Keyed by ID because the position in the array depends on the ports.
  std::map<std::string, boost::json::object> byID;
  for (const auto& p : providers) byID[std::string(p.at("id").as_string())] = p.as_object();

  // The ID is checked before the lookup, since operator[] would quietly add an empty object for a
  // missing one.
  ASSERT_TRUE(byID.count(id(empty)));
  const auto& e = byID[id(empty)];
  EXPECT_EQ(e.at("label").as_string(), "model server (" + hostPort(empty) + ")");
  EXPECT_EQ(e.at("baseUrl").as_string(), empty.base_url());
  // The flag was given as "OpenAI", while the report has the lower-case name.
  EXPECT_EQ(e.at("dialects"), boost::json::array({"openai"}));
  // A server without models is still listed, with null in place of an empty array.
  EXPECT_TRUE(e.at("models").is_null());

  ASSERT_TRUE(byID.count(id(both)));
  EXPECT_EQ(byID[id(both)].at("dialects"), boost::json::array({"openai"}));
  // This server also speaks the Anthropic dialect, but under the forced one its "claude" model
  // must not appear.
  EXPECT_EQ(byID[id(both)].at("models"), boost::json::array({"gpt"}));
}

TEST_F(Models, NothingFoundStillSucceeds) {
  // Nothing answers on this port, so the named server is simply left out and the run still ends
  // with 0.
  const std::string refused = "127.0.0.1:" + std::to_string(test::refused_port());
  RunResult text = harlune({"models", "--no-discover", "--provider", refused});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_EQ(text.out,
            "  No local model servers found. Start Ollama/LM Studio/vLLM, use --provider <url>, or run `harlune "
            "install`.\n");

  RunResult js = harlune({"models", "--json", "--no-discover"});
  EXPECT_EQ(js.exitCode, 0);
  auto line = json::parse(js.out);
  ASSERT_TRUE(line) << js.out;
  // With no servers the list is an empty array, not null, so a reader of the JSON can loop over it
  // without a special case.
  EXPECT_EQ(line->at("providers"), boost::json::array());
}

TEST_F(Models, ProvidersFromTheEnvironmentAndFileAreUsedUnchecked) {
  test::FakeModelServer fromEnv(test::openai_spec({"env-model"}));
  // The same kind of ftp URL given by flag ends the run with code 2, as the next test shows. From
  // the environment it only yields no provider, and the good entry after the comma is still used.
  RunResult r = harlune({"models", "--json", "--no-discover"}, {"HARLUNE_PROVIDERS=ftp://bad," + fromEnv.base_url()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto line = json::parse(r.out);
  ASSERT_TRUE(line) << r.out;
  const auto& providers = line->at("providers").as_array();
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0].at("models"), boost::json::array({"env-model"}));
}

TEST_F(Models, RejectedProviderFlagEndsTheRunBeforeTheConfiguration) {
  tmp.write("cfg/config.json", "{ not json");  // reading it would fail with exit 1
  // The cases cover a bad value alone, one after a good value, one given to another command, and
  // one in the "=" form whose URL has no host.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--provider", ""}, "empty provider URL\n"},
      {{"models", "--provider", "127.0.0.1:8000", "--provider", ""}, "empty provider URL\n"},
      {{"status", "--provider", "ftp://files.lan"}, "provider URL \"ftp://files.lan\" must be http or https\n"},
      {{"--provider=http:///v1"}, "invalid provider URL \"http:///v1\"\n"},
  };
  for (const auto& c : cases) {
    RunResult r = harlune(c.args);
    // The code tells which check came first: 2 for the rejected flag, where reading the broken
    // file would have given 1.
    EXPECT_EQ(r.exitCode, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A good value goes on to read the broken file.
  RunResult r = harlune({"models", "--provider", "127.0.0.1:8000"});
  EXPECT_EQ(r.exitCode, 1);
}

}  // namespace
}  // namespace harlune::cli
