// The fish script: one `complete` line per flag and command, conditioned on
// the command word, with file names only after a flag that takes a value.
#include "completion/command_line.hpp"
#include "completion/groups.hpp"

namespace harlune::completion {

namespace {

std::string quoted(std::string_view text) {
  std::string s = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') s += '\\';
    s += c;
  }
  return s + "'";
}

std::string flagLine(const std::string& head, const FlagInfo& f) {
  std::string s = head + (f.Name.size() == 1 ? " -s " : " -l ") + f.Name;
  if (f.TakesValue) s += " -r -F";
  if (!f.Usage.empty()) s += " -d " + quoted(f.Usage);
  return s + "\n";
}

}  // namespace

std::string Fish(const CommandLine& line) {
  const std::string head = "complete -c " + line.Program;
  std::string s = "# fish completion for " + line.Program + ", written from the program's own flag tables.\n\n";
  s += head + " -f\n";
  if (line.Commands.empty()) {
    for (const FlagInfo& f : line.Flags) s += flagLine(head, f);
    return s;
  }
  std::vector<std::string> words;
  for (const Command& c : line.Commands) words.push_back(c.Word);
  s += head + " -n __fish_use_subcommand -a " + quoted(SpaceJoined(words)) + "\n";
  for (const FlagInfo& f : line.Flags) s += flagLine(head + " -n __fish_use_subcommand", f);
  for (const CommandGroup& g : GroupByFlags(line)) {
    const std::string when = head + " -n '__fish_seen_subcommand_from " + SpaceJoined(g.Words) + "'";
    for (const FlagInfo& f : g.Flags) s += flagLine(when, f);
  }
  return s;
}

}  // namespace harlune::completion
