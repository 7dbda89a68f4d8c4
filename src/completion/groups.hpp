// Shared by the script writers: commands that read the same flags share one
// branch of a script's case statement.
#pragma once

#include <string>
#include <vector>

#include "completion/command_line.hpp"

namespace harlune::completion {

struct CommandGroup {
  std::vector<std::string> Words;
  std::vector<FlagInfo> Flags;
};

// The commands of `line` grouped by equal flag lists, in the order of each
// group's first command.
std::vector<CommandGroup> GroupByFlags(const CommandLine& line);

// "a|b|c": the words as one case pattern.
std::string CasePattern(const std::vector<std::string>& words);

// The words separated by single spaces.
std::string SpaceJoined(const std::vector<std::string>& words);

// The name of a shell function for `program`: "_" and the name with every
// character other than a letter, digit or underscore replaced by "_".
std::string FunctionName(std::string_view program);

}  // namespace harlune::completion
