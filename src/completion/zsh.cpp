// The zsh script: an _arguments specification per command, chosen by the
// command word (the first argument unless it is a flag), with the command
// words offered in the first position.
#include "completion/command_line.hpp"
#include "completion/groups.hpp"

namespace harlune::completion {

namespace {

// One _arguments option spec in single quotes. Go's flags may be repeated
// (the last one wins, lists collect), hence the leading "*".
std::string optionSpec(const FlagInfo& f) {
  std::string spec = "*" + Dashed(f.Name);
  if (!f.Usage.empty()) {
    spec += '[';
    for (char c : f.Usage) {
      if (c == '[' || c == ']' || c == '\\') spec += '\\';
      spec += c;
    }
    spec += ']';
  }
  if (f.TakesValue) spec += ":value:_files";
  std::string quoted = "'";
  for (char c : spec) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string zshBranch(const std::string& pattern, const std::vector<FlagInfo>& flags) {
  std::string s = "    " + pattern + ")\n      flags=(";
  for (const FlagInfo& f : flags) s += "\n        " + optionSpec(f);
  return s + "\n      ) ;;\n";
}

}  // namespace

std::string Zsh(const CommandLine& line) {
  const std::string function = FunctionName(line.Program);
  std::vector<std::string> words;
  for (const Command& c : line.Commands) words.push_back(c.Word);

  std::string s = "#compdef " + line.Program + "\n";
  s += "# zsh completion for " + line.Program + ", written from the program's own flag tables.\n\n";
  s += function + "() {\n";
  s += "  local command=\n";
  s += "  local -a flags\n";
  if (!words.empty()) {
    // Past the command word, _arguments sees the command as the program.
    s += "  if (( CURRENT > 2 )) && [[ $words[2] != -* ]]; then\n";
    s += "    command=$words[2]\n";
    s += "    shift words\n";
    s += "    (( CURRENT-- ))\n";
    s += "  fi\n";
  }
  s += "  case $command in\n";
  s += zshBranch("''", line.Flags);
  for (const CommandGroup& g : GroupByFlags(line)) s += zshBranch(CasePattern(g.Words), g.Flags);
  s += "  esac\n";
  if (!words.empty()) {
    s += "  [[ -z $command ]] && (( CURRENT == 2 )) && flags+=('1:command:(" + SpaceJoined(words) + ")')\n";
  }
  s += "  _arguments -S : $flags\n";
  s += "}\n\n";
  s += function + " \"$@\"\n";
  return s;
}

}  // namespace harlune::completion
