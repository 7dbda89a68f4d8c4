// A program's command line as shell completion sees it: its command words
// and the flags each reads, taken from the programs' own flag tables, and
// the completion scripts for bash, zsh and fish written from it. Pure
// logic: the scripts are returned as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.hpp"

namespace harlune::completion {

struct Command {
  std::string Word;
  std::vector<FlagInfo> Flags;
};

struct CommandLine {
  std::string Program;
  // The flags read when the line starts with a flag instead of a command
  // word (all of them for a program without commands).
  std::vector<FlagInfo> Flags;
  // Empty for a program that takes flags only. A command word is the first
  // argument and only the first.
  std::vector<Command> Commands;
};

// How a flag is written on the command line: "-e" for a one-letter name,
// "--name" otherwise (either form is accepted; these are the ones offered).
std::string Dashed(std::string_view name);

std::string Bash(const CommandLine& line);
std::string Zsh(const CommandLine& line);
std::string Fish(const CommandLine& line);

// The script for the shell named "bash", "zsh" or "fish"; nullopt for
// another name.
std::optional<std::string> Script(std::string_view shell, const CommandLine& line);

}  // namespace harlune::completion
