#include "support/process_stats.hpp"

#include <dirent.h>

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

namespace harlune::test {

namespace {

std::string procPath(int pid, std::string_view entry) { return "/proc/" + std::to_string(pid) + "/" + std::string(entry); }

// A "Name:   1234 kB" line of /proc/<pid>/status, in bytes.
std::optional<std::uint64_t> statusBytes(int pid, std::string_view field) {
  std::ifstream status(procPath(pid, "status"));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
    std::string_view rest = std::string_view(line).substr(field.size() + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::uint64_t kib = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    if (ec != std::errc()) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> resident_bytes(int pid) { return statusBytes(pid, "VmRSS"); }

std::optional<std::uint64_t> peak_resident_bytes(int pid) { return statusBytes(pid, "VmHWM"); }

bool reset_peak_resident(int pid) {
  std::ofstream refs(procPath(pid, "clear_refs"));
  refs << "5";
  refs.flush();
  return static_cast<bool>(refs);
}

std::optional<std::uint64_t> open_descriptors(int pid) {
  DIR* dir = ::opendir(procPath(pid, "fd").c_str());
  if (!dir) return std::nullopt;
  std::uint64_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

std::optional<double> cpu_seconds(int pid) {
  DIR* dir = ::opendir(procPath(pid, "task").c_str());
  if (!dir) return std::nullopt;
  std::uint64_t ns = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // The first field: nanoseconds on a CPU. A thread that ended meanwhile
    // has no file any more and adds nothing.
    std::ifstream stat(procPath(pid, "task/" + std::string(entry->d_name) + "/schedstat"));
    std::uint64_t onCPU = 0;
    if (stat >> onCPU) ns += onCPU;
  }
  ::closedir(dir);
  return static_cast<double>(ns) / 1e9;
}

}  // namespace harlune::test
