/*
 * Picks the script writer by exact shell name, so "Bash" gives nullopt.
 */
#include "completion/command_line.hpp"

namespace harlune::completion {

std::string Dashed(std::string_view name) {
  // "e" becomes "-e", "token" becomes "--token".
  return (name.size() == 1 ? "-" : "--") + std::string(name);
}

std::optional<std::string> Script(std::string_view shell, const CommandLine& line) {
  if (shell == "bash") return Bash(line);
  if (shell == "zsh") return Zsh(line);
  if (shell == "fish") return Fish(line);
  return std::nullopt;
}

}  // namespace harlune::completion
