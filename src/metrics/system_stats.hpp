// Linux system statistics from /proc: CPU model and count, CPU busy share,
// load averages and memory. Every reader fails silently to an empty value.
// The parsers take the file text, the readers a /proc root, so both can be
// fed fixtures.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace harlune::metrics {

struct CPUInfo {
  std::string ModelName;  // empty when the file names no model
  int LogicalCount = 0;   // "processor" entries
};

// /proc/cpuinfo. The model is the first value of the first of these keys
// that occurs: "model name" (x86, newer ARM), "cpu model" (MIPS),
// "Processor" (older ARM), "Hardware" (ARM boards).
CPUInfo ParseCPUInfo(std::string_view text);

// Cumulative CPU time from the "cpu" line of /proc/stat, in clock ticks.
struct CPUTimes {
  std::uint64_t Busy = 0;   // everything but idle and iowait
  std::uint64_t Total = 0;  // user nice system idle iowait irq softirq steal
};
std::optional<CPUTimes> ParseProcStat(std::string_view text);

// The share of CPU time that was busy between two readings, in percent
// (0 to 100).
double BusyPercent(const CPUTimes& before, const CPUTimes& after);

// The 1-, 5- and 15-minute load averages of /proc/loadavg.
std::optional<std::array<double, 3>> ParseLoadAvg(std::string_view text);

struct MemInfo {
  std::uint64_t TotalBytes = 0;
  std::uint64_t AvailableBytes = 0;
};
// /proc/meminfo: MemTotal and MemAvailable; kernels older than 3.14 have
// no MemAvailable, and there MemFree + Buffers + Cached stands in for it.
std::optional<MemInfo> ParseMemInfo(std::string_view text);

// Reads the statistics of one system. Thread-safe.
class SystemStats {
 public:
  // Takes the first CPU reading at once.
  explicit SystemStats(std::string procRoot = "/proc");
  // Copies take the root and the previous CPU reading.
  SystemStats(const SystemStats& other);
  SystemStats& operator=(const SystemStats& other);

  std::optional<CPUInfo> CPU() const;
  // Busy share since the previous reading; the first call covers the time
  // since the reader was made.
  std::optional<double> CPUPercent();
  std::optional<std::array<double, 3>> LoadAvg() const;
  std::optional<MemInfo> Memory() const;

  // Logical CPUs this process may run on (its affinity mask), at least 1.
  static int UsableCPUs();
  // Logical CPUs online, from the C library; at least 1.
  static int OnlineCPUs();

 private:
  std::optional<std::string> read(std::string_view name) const;

  std::string root;
  mutable std::mutex mu;  // guards prev
  CPUTimes prev;
};

}  // namespace harlune::metrics
