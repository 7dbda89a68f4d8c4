// harlune-completions <bash|zsh|fish> <harlune|harlune-relay> <output>:
// writes the completion script of one program for one shell, from the
// program's own flag tables. Run by the build for the packages; not
// installed.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "cli/run.hpp"
#include "completion/command_line.hpp"
#include "relay/run.hpp"

int main(int argc, char** argv) {
  using namespace harlune;
  if (argc != 4) {
    std::cerr << "usage: harlune-completions <bash|zsh|fish> <harlune|harlune-relay> <output>\n";
    return 2;
  }
  const std::string_view shell = argv[1], program = argv[2];
  const std::string output = argv[3];
  completion::CommandLine line;
  if (program == "harlune") {
    line = cli::DescribeCommandLine();
  } else if (program == "harlune-relay") {
    line = relay::DescribeCommandLine();
  } else {
    std::cerr << "error: unknown program " << program << " (harlune or harlune-relay)\n";
    return 2;
  }
  auto script = completion::Script(shell, line);
  if (!script) {
    std::cerr << "error: unknown shell " << shell << " (bash, zsh or fish)\n";
    return 2;
  }
  errno = 0;
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << *script;
  file.close();
  if (!file) {
    std::cerr << "error: write " << output << ": " << (errno ? std::strerror(errno) : "failed") << "\n";
    return 1;
  }
  return 0;
}
