// The relay's command line that shell completion is written from, against
// the parser that really reads it.
#include "relay/run.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "completion/script_checks.hpp"

namespace harlune::relay {
namespace {

// Every described flag is parsed by the relay: with --help after it, the
// relay stops at the help request with code 0 instead of refusing the flag.
TEST(RelayCommandLine, DescribesWhatTheRelayAccepts) {
  const completion::CommandLine line = DescribeCommandLine();
  ASSERT_EQ(line.Program, "harlune-relay");
  EXPECT_TRUE(line.Commands.empty());
  ASSERT_FALSE(line.Flags.empty());
  for (const FlagInfo& f : line.Flags) {
    SCOPED_TRACE("flag " + f.Name);
    std::ostringstream out, err;
    int code = run({completion::Dashed(f.Name) + (f.TakesValue ? "=x" : ""), "--help"}, out, err);
    EXPECT_EQ(code, 0) << err.str();
    EXPECT_EQ(err.str().find("not defined"), std::string::npos) << err.str();
    // The usage text documents each flag.
    EXPECT_NE(UsageText().find("--" + f.Name), std::string::npos) << f.Name;
  }
}

TEST(RelayCommandLine, CompletionScriptsCoverEveryFlag) {
  completion::checks::ExpectScriptsCover(DescribeCommandLine());
}

}  // namespace
}  // namespace harlune::relay
