// Entry point of harlune-relay: hands the arguments and the standard
// streams to relay::run.
#include <iostream>
#include <string>
#include <vector>

#include "relay/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return harlune::relay::run(args, std::cout, std::cerr);
}
