/*
 * Turns a pid into its /proc paths and reads memory, descriptor and CPU figures there, partly
 * through the procfs helpers. Figures that cannot be read come back as nullopt instead of zero.
 */
#include "support/process_stats.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

#include "base/process_figures.hpp"

namespace harlune::test {

namespace {

std::string procDir(int pid) { return "/proc/" + std::to_string(pid); }

std::string procPath(int pid, std::string_view entry) { return procDir(pid) + "/" + std::string(entry); }

}  // namespace

std::optional<std::uint64_t> resident_bytes(int pid) { return procfs::ResidentBytes(procDir(pid)); }

std::optional<std::uint64_t> peak_resident_bytes(int pid) {
  return procfs::PeakResidentBytes(procDir(pid));
}

// Writing 5 to clear_refs makes Linux reset the peak to the current resident size. The flush
// pushes the write out now, so that a refusal shows in the stream's state before it is returned.
bool reset_peak_resident(int pid) {
  std::ofstream refs(procPath(pid, "clear_refs"));
  refs << "5";
  refs.flush();
  return static_cast<bool>(refs);
}

std::optional<std::uint64_t> open_descriptors(int pid) {
  return procfs::OpenDescriptors(procDir(pid));
}

std::optional<double> cpu_seconds(int pid) {
  DIR* dir = ::opendir(procPath(pid, "task").c_str());
  if (!dir) return std::nullopt;
  std::uint64_t ns = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the `.` and `..` entries; the others are named after thread ids.
    if (entry->d_name[0] == '.') continue;
    // The first field: nanoseconds on a CPU. A thread that ended meanwhile
    // has no file any more and adds nothing.
    std::ifstream stat(procPath(pid, "task/" + std::string(entry->d_name) + "/schedstat"));
    std::uint64_t onCPU = 0;
    if (stat >> onCPU) ns += onCPU;
  }
  ::closedir(dir);
  // Nanoseconds to seconds: 1,500,000,000 becomes 1.5.
  return static_cast<double>(ns) / 1e9;
}

std::optional<double> waited_children_cpu_seconds(int pid) {
  std::ifstream stat(procPath(pid, "stat"));
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  auto ticks = procfs::ParseStatTicks(line, 16, 17);  // cutime and cstime
  if (!ticks) return std::nullopt;
  // Ticks are divided by the system's rate: at 100 ticks a second, 250 ticks are 2.5 seconds.
  return static_cast<double>(*ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace harlune::test
