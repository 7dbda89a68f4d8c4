/*
 * Checks how FlagSet turns a list of words into bound variables, leftover words, error values and
 * text on an output stream. The table-driven cases go through Parsed, which registers its flags,
 * sets a usage callback and parses, all in its constructor, so one row never sees values left by
 * another. The later cases build a FlagSet directly to cover custom setters, the built-in usage
 * listing and the list of defined flags. Flags and the usage callback have to be in place before
 * parse runs, since parse writes through them.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

namespace harlune {
namespace {

constexpr std::string_view kUsage = "USAGE\n";

// A parser with one flag of each kind, and -e/--endpoint bound to one value.
struct Parsed {
  // The flag set holds on to these variables and fills them during parse. They are members so that
  // they are still there to inspect after the local FlagSet is gone.
  std::string token, endpoint;
  std::vector<std::string> providers;
  bool json = false, verbose = false;
  std::ostringstream output;
  int usageCalls = 0;
  Result<std::vector<std::string>> result;

  explicit Parsed(std::vector<std::string> args) {
    FlagSet set("start", output);
    set.string_var(token, "token", "agent token");
    set.string_var(endpoint, "endpoint", "endpoint slug");
    // Both names write the same string, so the one given last wins: "-e one --endpoint two" leaves
    // "two".
    set.string_var(endpoint, "e", "endpoint slug");
    set.list_var(providers, "provider", "provider URL (repeatable)");
    set.bool_var(json, "json", "");
    set.bool_var(verbose, "verbose", "");
    // A fixed usage text keeps the expected output independent of which flags are defined above.
    // Capturing this is sound because parse runs inside the constructor, while the object is in
    // place.
    set.set_usage([this] {
      ++usageCalls;
      output << kUsage;
    });
    result = set.parse(args);
  }
};

// The rows below are filled by position, so the order of these fields is the order of the columns:
// words, token, endpoint, providers, json, verbose, leftover words.
struct AcceptCase {
  std::vector<std::string> args;
  std::string token, endpoint;
  std::vector<std::string> providers;
  bool json, verbose;
  std::vector<std::string> rest;
};

TEST(FlagSet, AcceptsGoFlagSyntax) {
  // Parsing stops at the first word that is not a flag, and that word stays in the rest along with
  // what follows it. A "--" also stops it but is dropped, while a lone "-" or an empty word is
  // kept. A value is split off at the first "=", so "--token=a=b" gives "a=b".
  const AcceptCase cases[] = {
      {{}, "", "", {}, false, false, {}},
      {{"-token", "T"}, "T", "", {}, false, false, {}},
      {{"--token", "T"}, "T", "", {}, false, false, {}},
      {{"--token=a=b"}, "a=b", "", {}, false, false, {}},
      {{"-token="}, "", "", {}, false, false, {}},
      {{"--token", "-json"}, "-json", "", {}, false, false, {}},  // a text flag takes the next word, dash or not
      {{"--json"}, "", "", {}, true, false, {}},
      {{"--json", "false"}, "", "", {}, true, false, {"false"}},  // a switch never takes the next word
      {{"-json=false", "-verbose=T"}, "", "", {}, false, true, {}},
      {{"--json=1", "--json=0"}, "", "", {}, false, false, {}},
      {{"--provider", "a", "-provider=b", "--provider", "a"}, "", "", {"a", "b", "a"}, false, false, {}},
      {{"-e", "one", "--endpoint", "two"}, "", "two", {}, false, false, {}},
      {{"--endpoint=two", "-e=one"}, "", "one", {}, false, false, {}},
      {{"status", "--json"}, "", "", {}, false, false, {"status", "--json"}},
      {{"--json", "extra", "--verbose"}, "", "", {}, true, false, {"extra", "--verbose"}},
      {{"--json", "--", "--verbose"}, "", "", {}, true, false, {"--verbose"}},
      {{"-", "--json"}, "", "", {}, false, false, {"-", "--json"}},
      {{"", "--json"}, "", "", {}, false, false, {"", "--json"}},
  };
  for (const AcceptCase& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    Parsed p(c.args);
    // The message after << is built only when the assertion fails, so error() is not called on a
    // successful result. The ASSERT also keeps the dereference on the next line from running
    // without a value.
    ASSERT_TRUE(p.result.has_value()) << label << ": " << p.result.error().message();
    EXPECT_EQ(*p.result, c.rest) << label;
    EXPECT_EQ(p.token, c.token) << label;
    EXPECT_EQ(p.endpoint, c.endpoint) << label;
    EXPECT_EQ(p.providers, c.providers) << label;
    EXPECT_EQ(p.json, c.json) << label;
    EXPECT_EQ(p.verbose, c.verbose) << label;
    EXPECT_EQ(p.output.str(), "") << label;
    EXPECT_EQ(p.usageCalls, 0) << label;
  }
}

TEST(FlagSet, HelpFlagsCallUsageAndReportHelp) {
  // An attached value does not switch help off: "-h=false" still asks for it. Neither name is
  // registered by Parsed, so parse itself has to recognise them.
  for (std::string arg : {"-h", "-help", "--h", "--help", "--help=x", "-h=false"}) {
    // The switch in front shows that help is noticed in the middle of a list, and the one behind
    // must stay unread.
    Parsed p({"--json", arg, "--verbose"});
    ASSERT_FALSE(p.result.has_value()) << arg;
    // Help comes back as an error with its own identity, so a caller can tell a request for help
    // from a mistake.
    EXPECT_TRUE(p.result.error().is(flag_help())) << arg;
    EXPECT_EQ(p.output.str(), kUsage) << arg;
    EXPECT_EQ(p.usageCalls, 1) << arg;
    EXPECT_FALSE(p.verbose) << arg << ": parsing stops at the help flag";
  }
}

TEST(FlagSet, ErrorsPrintReportThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string report;
  };
  // Reports name the flag with one dash however it was typed, and without its value: "-nope=1" is
  // reported as "-nope". Syntax errors quote the whole word instead.
  const Case cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--version"}, "flag provided but not defined: -version"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"--token"}, "flag needs an argument: -token"},
      {{"--json", "-e"}, "flag needs an argument: -e"},
      {{"--json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"--json="}, "invalid boolean value \"\" for -json: parse error"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    Parsed p(c.args);
    ASSERT_FALSE(p.result.has_value()) << label;
    EXPECT_FALSE(p.result.error().is(flag_help())) << label;
    EXPECT_EQ(p.result.error().message(), c.report) << label;
    // The report goes out first, on its own line, and the usage text follows once.
    EXPECT_EQ(p.output.str(), c.report + "\n" + std::string(kUsage)) << label;
    EXPECT_EQ(p.usageCalls, 1) << label;
  }
}

TEST(FlagSet, RejectedValueNamesValueFlagAndReason) {
  std::ostringstream out;
  FlagSet set("install", out);
  int level = 0;
  set.var(
      [&](std::string_view v) {
        // The check has to come before v[0] is read: it lets through only the one-character words
        // "1" and "2", so an empty value never reaches the index. For "2" the subtraction gives
        // '2' - '0' = 2.
        if (v != "1" && v != "2") return Error::make("must be 1 or 2");
        level = v[0] - '0';
        return Error{};
      },
      "level", "level");
  set.set_usage([&] { out << "U\n"; });

  auto ok = set.parse(std::vector<std::string>{"--level", "2"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(level, 2);

  // The set is parsed a second time here. The word holds a real tab, which the report shows as the
  // two characters \t inside the quotes.
  auto bad = set.parse(std::vector<std::string>{"--level=x\ty"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(out.str(), "invalid value \"x\\ty\" for flag -level: must be 1 or 2\nU\n");
}

TEST(FlagSet, DefaultUsageListsFlagsInGoLayout) {
  std::ostringstream out;
  FlagSet set("install", out);
  std::string model;
  bool yes = false, dryRun = false;
  set.string_var(model, "model", "model to download");
  set.bool_var(yes, "y", "do not ask");
  set.bool_var(dryRun, "dry-run", "only print the plan");
  auto r = set.parse(std::vector<std::string>{"--bogus"});
  ASSERT_FALSE(r.has_value());
  // With no usage callback set, the built-in listing is printed. It is sorted by name, although
  // model was defined first. The one-letter switch has its help on the same line, while longer
  // names put it on the next.
  EXPECT_EQ(out.str(),
            "flag provided but not defined: -bogus\n"
            "Usage of install:\n"
            "  -dry-run\n    \tonly print the plan\n"
            "  -model string\n    \tmodel to download\n"
            "  -y\tdo not ask\n");
}

TEST(FlagSet, ListsFlagsInDefinitionOrderWithTheirKind) {
  std::ostringstream out;
  FlagSet set("start", out);
  std::string name;
  std::vector<std::string> providers;
  bool json = false;
  set.string_var(name, "name", "machine name");
  set.bool_var(json, "json", "");
  set.list_var(providers, "provider", "provider URL");
  // A flag with a custom setter counts as taking a value, so its entry is expected to say true, as
  // for the text and list flags. Only the switch says false.
  set.var([](std::string_view) { return Error{}; }, "e", "endpoint slug");
  std::vector<FlagInfo> listed = set.list();
  // This has to stop the test on a mismatch, because the loop indexes want, which has four
  // entries, by the size of listed.
  ASSERT_EQ(listed.size(), 4u);
  const std::tuple<std::string, bool, std::string> want[] = {
      {"name", true, "machine name"}, {"json", false, ""}, {"provider", true, "provider URL"}, {"e", true, "endpoint slug"}};
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(std::tie(listed[i].Name, listed[i].TakesValue, listed[i].Usage),
              std::tie(std::get<0>(want[i]), std::get<1>(want[i]), std::get<2>(want[i])))
        << "flag " << i;
  }
}

TEST(ParseBool, AcceptsExactlyGoSpellings) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The variable starts at the opposite of the expected value, so the check passes only if
    // parse_bool really wrote to it. The && reads v after the call has returned.
    bool v = false;
    EXPECT_TRUE(parse_bool(t, v) && v) << t;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    EXPECT_TRUE(parse_bool(f, v) && !v) << f;
  }
  // Mixed case such as "tRUE" is refused, and surrounding space is not trimmed.
  for (std::string_view bad : {"", "yes", "tRUE", "2", " true", "on"}) {
    bool v = false;
    EXPECT_FALSE(parse_bool(bad, v)) << bad;
  }
}

}  // namespace
}  // namespace harlune
