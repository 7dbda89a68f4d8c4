// What this process holds, read from /proc: resident memory, CPU time and
// open descriptors, as the "process_" metrics of a scrape report them.
// Readers fail silently to nullopt (no /proc, another kernel). The parsers
// take the file text, so fixtures can feed them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harlune::prom {
class Writer;
}

namespace harlune::procfs {

// A "Name:   1234 kB" line of /proc/<pid>/status, in bytes.
std::optional<std::uint64_t> ParseStatusBytes(std::string_view status, std::string_view field);
// The sum of fields `first` to `last` of /proc/<pid>/stat, numbered as in
// proc(5) (14 and 15 are utime and stime, 16 and 17 the CPU time of the
// children the process has waited for), in clock ticks.
std::optional<std::uint64_t> ParseStatTicks(std::string_view stat, int first, int last);
// User plus system CPU time of /proc/<pid>/stat, in clock ticks.
std::optional<std::uint64_t> ParseStatCPUTicks(std::string_view stat);

// `dir` is a process's /proc directory: "/proc/self" or "/proc/<pid>".
std::optional<std::uint64_t> ResidentBytes(const std::string& dir = "/proc/self");      // VmRSS
std::optional<std::uint64_t> PeakResidentBytes(const std::string& dir = "/proc/self");  // VmHWM
std::optional<double> CPUSeconds(const std::string& dir = "/proc/self");
// The entries of <dir>/fd.
std::optional<std::uint64_t> OpenDescriptors(const std::string& dir = "/proc/self");

// process_resident_memory_bytes, process_cpu_seconds_total and
// process_open_fds of this process; a figure that cannot be read is left out.
void AddProcessFigures(prom::Writer& w);

}  // namespace harlune::procfs
