// Commands whose work has not been built yet. Each says so and fails; a
// command that lands replaces its entry here with its own source file.
#include "cli/commands.hpp"

#include <ostream>

namespace harlune::cli {

int notAvailable(std::string_view command, std::ostream& err) {
  err << "error: " << command << " is not available yet\n";
  return 1;
}

}  // namespace harlune::cli
