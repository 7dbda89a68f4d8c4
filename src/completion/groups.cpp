/*
 * Finds commands whose flag lists are identical and builds the strings a shell script needs to
 * name them. Each group holds one copy of the flags plus the command words that share it, so a
 * script writer can emit one branch per group.
 */
#include "completion/groups.hpp"

namespace harlune::completion {

namespace {

// Order counts: the same flags listed in another order compare as different.
bool sameFlags(const std::vector<FlagInfo>& a, const std::vector<FlagInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name || a[i].TakesValue != b[i].TakesValue || a[i].Usage != b[i].Usage) return false;
  }
  return true;
}

std::string joined(const std::vector<std::string>& words, char separator) {
  std::string out;
  for (const std::string& w : words) {
    // Tests the output, not the position, so leading empty words add no separator.
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

}  // namespace

std::vector<CommandGroup> GroupByFlags(const CommandLine& line) {
  std::vector<CommandGroup> groups;
  for (const Command& c : line.Commands) {
    auto it = groups.begin();
    while (it != groups.end() && !sameFlags(it->Flags, c.Flags)) ++it;
    if (it == groups.end()) {
      groups.push_back(CommandGroup{{c.Word}, c.Flags});
    } else {
      it->Words.push_back(c.Word);
    }
  }
  return groups;
}

std::string CasePattern(const std::vector<std::string>& words) { return joined(words, '|'); }

std::string SpaceJoined(const std::vector<std::string>& words) { return joined(words, ' '); }

// Different programs can share a name: "a-b" and "a.b" both give "_a_b".
std::string FunctionName(std::string_view program) {
  std::string name = "_";
  for (char c : program) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    name += plain ? c : '_';
  }
  return name;
}

}  // namespace harlune::completion
