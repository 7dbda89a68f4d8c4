// Entry point: hands the arguments and the standard streams to cli::run.
#include <iostream>
#include <string>
#include <vector>

#include "cli/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return harlune::cli::run(args, std::cout, std::cerr);
}
