// The corpus replay: runs every file of a target's corpus through the target
// once, without fuzzing, so an input that once broke a decoder keeps being
// checked by the ordinary test run.
//
//   fuzz_replay <target> <file or directory>...
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace harlune::fuzz {

namespace {
std::map<std::string, Entry>& table() {
  static std::map<std::string, Entry> targets;
  return targets;
}
}  // namespace

bool registerTarget(const char* name, Entry entry) {
  table()[name] = entry;
  return true;
}

}  // namespace harlune::fuzz

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  auto& targets = harlune::fuzz::table();
  if (argc < 3 || !targets.contains(argv[1])) {
    std::fprintf(stderr, "usage: fuzz_replay <target> <file or directory>...\ntargets:");
    for (const auto& [name, entry] : targets) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  harlune::fuzz::Entry entry = targets[argv[1]];
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) {
    fs::path p = argv[i];
    if (fs::is_directory(p)) {
      for (const auto& e : fs::directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else if (fs::is_regular_file(p)) {
      files.push_back(p);
    } else {
      std::fprintf(stderr, "fuzz_replay: %s: no such file or directory\n", p.c_str());
      return 2;
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "fuzz_replay: no inputs for %s\n", argv[1]);
    return 2;
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string data = bytes.str();
    // Named before it runs, so a crash or failed check shows the file.
    std::fprintf(stderr, "%s\n", f.c_str());
    entry(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  std::printf("%s: %zu inputs replayed\n", argv[1], files.size());
  return 0;
}
