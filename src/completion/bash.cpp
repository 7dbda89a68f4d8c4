// The bash script: a completion function that finds the command word (the
// first argument unless it is a flag), offers that command's flags, command
// words in the first position, and file names after a flag that takes a
// value.
#include "completion/command_line.hpp"
#include "completion/groups.hpp"

namespace harlune::completion {

namespace {

// "--a --b -c" for the case branch's offer, " a b c " for the lookup of the
// previous word among the flags that take a value.
std::string bashBranch(const std::string& pattern, const std::vector<FlagInfo>& flags) {
  std::vector<std::string> offered, valued;
  for (const FlagInfo& f : flags) {
    offered.push_back(Dashed(f.Name));
    if (f.TakesValue) valued.push_back(f.Name);
  }
  return "        " + pattern + ") flags='" + SpaceJoined(offered) + "'; values=' " + SpaceJoined(valued) +
         " ' ;;\n";
}

}  // namespace

std::string Bash(const CommandLine& line) {
  const std::string function = FunctionName(line.Program);
  std::vector<std::string> words;
  for (const Command& c : line.Commands) words.push_back(c.Word);

  std::string s = "# bash completion for " + line.Program + ", written from the program's own flag tables.\n\n";
  s += function + "()\n{\n";
  s += "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  s += "    local command= flags values\n";
  if (!words.empty()) {
    s += "    if ((COMP_CWORD > 1)) && [[ ${COMP_WORDS[1]} != -* ]]; then\n";
    s += "        command=${COMP_WORDS[1]}\n";
    s += "    fi\n";
  }
  s += "    case $command in\n";
  s += bashBranch("''", line.Flags);
  for (const CommandGroup& g : GroupByFlags(line)) s += bashBranch(CasePattern(g.Words), g.Flags);
  s += "        *) flags=; values= ;;\n";
  s += "    esac\n";
  // Go-style flags take one dash or two.
  s += "    if [[ $prev == -* ]]; then\n";
  s += "        local name=${prev#-}\n";
  s += "        name=${name#-}\n";
  s += "        if [[ $values == *\" $name \"* ]]; then\n";
  s += "            compopt -o filenames 2>/dev/null\n";
  s += "            COMPREPLY=($(compgen -f -- \"$cur\"))\n";
  s += "            return\n";
  s += "        fi\n";
  s += "    fi\n";
  if (!words.empty()) {
    s += "    ((COMP_CWORD == 1)) && flags+=' " + SpaceJoined(words) + "'\n";
  }
  s += "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n";
  s += "}\n";
  s += "complete -F " + function + " " + line.Program + "\n";
  return s;
}

}  // namespace harlune::completion
