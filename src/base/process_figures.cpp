/*
 * Reads a process's memory, CPU time and descriptor count from its /proc directory and adds them
 * to a metrics writer. The readers fetch a file's text and pass it to parsers that do no I/O of
 * their own. A missing file, field or number travels up as nullopt, and the last step then skips
 * just that figure.
 */
#include "base/process_figures.hpp"

#include <dirent.h>
#include <unistd.h>

#include <charconv>

#include "base/files.hpp"
#include "base/prometheus_text.hpp"

namespace harlune::procfs {

namespace {

// Neither file comes near this; anything larger is not what we expect.
constexpr std::size_t kMaxProcFile = 64 * 1024;

std::optional<std::string> readProc(const std::string& path) {
  auto text = files::read_file(path, kMaxProcFile);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Reads the leading digits and ignores what follows, so "1234 kB" gives 1234. No digits, a minus
// sign or a value beyond 64 bits gives nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::uint64_t> ParseStatusBytes(std::string_view status, std::string_view field) {
  while (!status.empty()) {
    auto eol = status.find('\n');
    std::string_view line = status.substr(0, eol);
    status = eol == std::string_view::npos ? std::string_view() : status.substr(eol + 1);
    // The colon must come right after the name, so a field that is only the beginning of a longer
    // name does not match.
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
    std::string_view rest = line.substr(field.size() + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    auto kib = number(rest);
    // The limit is tested before multiplying, so the result cannot wrap. 1234 kB gives 1263616
    // bytes.
    if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ParseStatTicks(std::string_view stat, int first, int last) {
  // The command name (field 2) is in parentheses and may hold spaces and
  // parentheses itself: the fields are counted after the last ")".
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Fields 3 (state) onwards.
  std::uint64_t ticks = 0;
  // For "7 (x y) S 1 2" with `first` 4 and `last` 5, the "S" is passed over as field 3 and 1 + 2
  // gives 3. Fields before `first` need not be numbers, but they must be present, or the count
  // would shift.
  for (int field = 3; field <= last; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto space = rest.find(' ');
    std::string_view value = rest.substr(0, space);
    if (value.empty()) return std::nullopt;
    if (field >= first) {
      auto n = number(value);
      if (!n) return std::nullopt;
      ticks += *n;
    }
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space);
  }
  return ticks;
}

std::optional<std::uint64_t> ParseStatCPUTicks(std::string_view stat) { return ParseStatTicks(stat, 14, 15); }

std::optional<std::uint64_t> ResidentBytes(const std::string& dir) {
  auto status = readProc(dir + "/status");
  return status ? ParseStatusBytes(*status, "VmRSS") : std::nullopt;
}

std::optional<std::uint64_t> PeakResidentBytes(const std::string& dir) {
  auto status = readProc(dir + "/status");
  return status ? ParseStatusBytes(*status, "VmHWM") : std::nullopt;
}

std::optional<double> CPUSeconds(const std::string& dir) {
  auto stat = readProc(dir + "/stat");
  if (!stat) return std::nullopt;
  auto ticks = ParseStatCPUTicks(*stat);
  long perSecond = ::sysconf(_SC_CLK_TCK);
  // sysconf returns -1 on failure, so this also guards the division. 250 ticks at 100 per second
  // give 2.5 seconds.
  if (!ticks || perSecond <= 0) return std::nullopt;
  return static_cast<double>(*ticks) / static_cast<double>(perSecond);
}

std::optional<std::uint64_t> OpenDescriptors(const std::string& dir) {
  DIR* fds = ::opendir((dir + "/fd").c_str());
  if (!fds) return std::nullopt;
  std::uint64_t n = 0;
  while (const dirent* entry = ::readdir(fds)) {
    // Skips "." and "..". When `dir` belongs to the calling process, the count includes the
    // descriptor that opendir itself holds.
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(fds);
  return n;
}

void AddProcessFigures(prom::Writer& w) {
  if (auto rss = ResidentBytes()) {
    // An unsigned 64-bit figure picks the integer overload and is written exactly, while the CPU
    // time goes through the double one.
    w.Sample("process_resident_memory_bytes", prom::Type::Gauge, "Resident memory size in bytes.", {}, *rss);
  }
  if (auto cpu = CPUSeconds()) {
    w.Sample("process_cpu_seconds_total", prom::Type::Counter, "Total user and system CPU time spent in seconds.", {},
             *cpu);
  }
  if (auto fds = OpenDescriptors()) {
    w.Sample("process_open_fds", prom::Type::Gauge, "Number of open file descriptors.", {}, *fds);
  }
}

}  // namespace harlune::procfs
