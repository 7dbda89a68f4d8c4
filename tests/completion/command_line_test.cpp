/*
 * Tests the code that turns a CommandLine into completion scripts for bash, zsh and fish. Two
 * sample command lines, one with command words and one with flags only, go through the shared
 * cover checks. The other tests pin exact fragments of the scripts: how the program is registered,
 * how commands with equal flags share a branch, and how descriptions are quoted for each shell.
 */
#include "completion/command_line.hpp"

#include <gtest/gtest.h>

#include "completion/groups.hpp"
#include "completion/script_checks.hpp"

namespace harlune::completion {
namespace {

using checks::Lines;

// A program shaped like harlune: flags without a command word, commands
// sharing one flag list, one with its own, one with none.
CommandLine agentLike() {
  // The one-letter name brings in the single-dash form next to the double-dash one, and json has
  // no description, so the scripts must cope with an empty one.
  std::vector<FlagInfo> shared = {{"name", true, "machine name"}, {"e", true, "endpoint slug"}, {"json", false, ""}};
  CommandLine line{"tool-x", shared, {}};
  // The list was copied into the line above, so version belongs to the program alone and not to
  // start or status.
  line.Flags.push_back({"version", false, "print the version"});
  line.Commands.push_back({"start", shared});
  line.Commands.push_back({"status", shared});
  line.Commands.push_back({"install", {{"model", true, "model to download"}, {"y", false, "do not ask"}}});
  line.Commands.push_back({"help", {}});
  return line;
}

CommandLine flagsOnly() {
  return CommandLine{"relay-y", {{"config", true, "configuration file"}, {"trust-proxy", false, "trust it"}}, {}};
}

TEST(Completion, ScriptsOfferEveryFlagAndCommandWhereTheyApply) {
  for (const CommandLine& line : {agentLike(), flagsOnly()}) {
    SCOPED_TRACE(line.Program);
    checks::ExpectScriptsCover(line);
  }
}

TEST(Completion, ScriptsRegisterTheProgramUnderAValidFunctionName) {
  const CommandLine line = agentLike();
  // The dash in tool-x becomes an underscore in the function name, while the registered program
  // keeps its own spelling.
  EXPECT_TRUE(Bash(line).ends_with("\ncomplete -F _tool_x tool-x\n")) << Bash(line);
  const std::string zsh = Zsh(line);
  EXPECT_TRUE(zsh.starts_with("#compdef tool-x\n")) << zsh;
  EXPECT_NE(zsh.find("\n_tool_x() {\n"), std::string::npos) << zsh;
  EXPECT_TRUE(zsh.ends_with("\n_tool_x \"$@\"\n")) << zsh;
  // Fish has no wrapping function here: apart from blank lines and comments, each line must be a
  // complete command bound to the program.
  for (const std::string& l : Lines(Fish(line))) {
    if (l.empty() || l.starts_with("#")) continue;
    EXPECT_TRUE(l.starts_with("complete -c tool-x ")) << l;
  }
}

TEST(Completion, CommandsWithTheSameFlagsShareABranch) {
  const std::vector<CommandGroup> groups = GroupByFlags(agentLike());
  // Four commands give three groups, because start and status have equal flag lists. The assertion
  // stops the test before a missing group is indexed.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].Words, (std::vector<std::string>{"start", "status"}));
  EXPECT_EQ(groups[1].Words, (std::vector<std::string>{"install"}));
  EXPECT_EQ(groups[2].Words, (std::vector<std::string>{"help"}));
  EXPECT_NE(Bash(agentLike()).find("\n        start|status) flags="), std::string::npos);
  EXPECT_NE(Zsh(agentLike()).find("\n    start|status)\n"), std::string::npos);
  EXPECT_NE(Fish(agentLike()).find("-n '__fish_seen_subcommand_from start status' -l name -r -F"), std::string::npos);
}

// Descriptions reach zsh and fish inside single quotes; zsh also reads
// brackets and backslashes in them.
TEST(Completion, DescriptionsAreQuotedForEachShell) {
  const CommandLine line{"p", {{"odd", true, R"(it's [x] \ y)"}}, {}};
  // In zsh the quote closes the string, adds an escaped quote and opens it again, while fish takes
  // a backslash before the quote and leaves the brackets alone.
  EXPECT_NE(Zsh(line).find(R"('*--odd[it'\''s \[x\] \\ y]:value:_files')"), std::string::npos) << Zsh(line);
  EXPECT_NE(Fish(line).find(R"(complete -c p -l odd -r -F -d 'it\'s [x] \\ y')"), std::string::npos) << Fish(line);
  // bash offers names only.
  EXPECT_EQ(Bash(line).find("it's"), std::string::npos);
}

TEST(Completion, DashesAndShellNames) {
  EXPECT_EQ(Dashed("e"), "-e");
  EXPECT_EQ(Dashed("dry-run"), "--dry-run");
  EXPECT_EQ(FunctionName("harlune-relay"), "_harlune_relay");
  const CommandLine line = flagsOnly();
  EXPECT_EQ(Script("bash", line), Bash(line));
  EXPECT_EQ(Script("zsh", line), Zsh(line));
  EXPECT_EQ(Script("fish", line), Fish(line));
  // An unknown shell gives no script at all, which differs from an empty one.
  EXPECT_EQ(Script("tcsh", line), std::nullopt);
}

}  // namespace
}  // namespace harlune::completion
