#include "cli/run.hpp"

#include "base/build_info.hpp"

namespace harlune::cli {

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty() && (args[0] == "version" || args[0] == "--version")) {
    out << "harlune " << build::Version << " (" << build::Commit << ", " << build::Time << ") " << build::OS << "/"
        << build::Arch << "\n";
    return 0;
  }
  err << "error: not implemented yet\n";
  return 1;
}

}  // namespace harlune::cli
