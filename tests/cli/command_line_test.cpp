// The command line that shell completion is written from, against the
// entry that really parses it.
#include "cli/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "completion/script_checks.hpp"

namespace harlune::cli {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

Outcome runArgs(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = run(args, out, err);
  return {code, out.str(), err.str()};
}

// Every described command word is one the entry dispatches (a mistaken
// word would end with "unknown command" and code 2), and every flag
// described for it is one that command parses: with --help after it the
// command stops at the help request, with code 0.
TEST(CommandLine, DescribesWhatTheEntryAccepts) {
  const completion::CommandLine line = DescribeCommandLine();
  ASSERT_EQ(line.Program, "harlune");
  ASSERT_FALSE(line.Commands.empty());

  auto withFlag = [](std::vector<std::string> args, const FlagInfo& f) {
    args.push_back(completion::Dashed(f.Name) + (f.TakesValue ? "=x" : ""));
    args.push_back("--help");
    return args;
  };
  for (const FlagInfo& f : line.Flags) {
    SCOPED_TRACE("flag " + f.Name + " without a command word");
    Outcome o = runArgs(withFlag({}, f));
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err.find("not defined"), std::string::npos) << o.err;
  }
  for (const completion::Command& c : line.Commands) {
    SCOPED_TRACE("command " + c.Word);
    Outcome bare = runArgs({c.Word, "--help"});
    EXPECT_EQ(bare.code, 0) << bare.err;
    EXPECT_EQ(bare.err.find("unknown command"), std::string::npos) << bare.err;
    for (const FlagInfo& f : c.Flags) {
      SCOPED_TRACE("flag " + f.Name);
      Outcome o = runArgs(withFlag({c.Word}, f));
      EXPECT_EQ(o.code, 0) << o.err;
      EXPECT_EQ(o.err.find("not defined"), std::string::npos) << o.err;
    }
  }
}

TEST(CommandLine, NamesEveryCommandAndItsFlags) {
  const completion::CommandLine line = DescribeCommandLine();
  std::vector<std::string> words;
  for (const completion::Command& c : line.Commands) words.push_back(c.Word);
  EXPECT_EQ(words, (std::vector<std::string>{"start", "status", "models", "endpoints", "login", "logout", "update",
                                             "install", "help", "version"}));
  auto names = [](const std::vector<FlagInfo>& flags) {
    std::vector<std::string> n;
    for (const FlagInfo& f : flags) n.push_back(f.Name);
    return n;
  };
  const std::vector<std::string> global = names(line.Commands[0].Flags);
  for (const char* flag : {"token", "name", "provider", "dialect", "endpoint", "e", "server", "app-url",
                           "no-discover", "json", "verbose"}) {
    EXPECT_NE(std::find(global.begin(), global.end(), flag), global.end()) << flag;
  }
  EXPECT_EQ(names(line.Commands[7].Flags), (std::vector<std::string>{"model", "method", "yes", "y", "dry-run"}));
  const std::vector<std::string> top = names(line.Flags);
  EXPECT_NE(std::find(top.begin(), top.end(), "version"), top.end());
}

TEST(CommandLine, CompletionScriptsCoverEveryCommandAndFlag) {
  completion::checks::ExpectScriptsCover(DescribeCommandLine());
}

}  // namespace
}  // namespace harlune::cli
