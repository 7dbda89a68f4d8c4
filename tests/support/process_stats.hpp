// What a running process holds, read from /proc: resident memory and open
// descriptors, for tests that check a fault leaves nothing behind and for
// the soak run's reports; CPU time, for the benchmarks.
#pragma once

#include <cstdint>
#include <optional>

namespace harlune::test {

// VmRSS: the resident set now.
std::optional<std::uint64_t> resident_bytes(int pid);
// VmHWM: the largest resident set since the start or the last reset_peak_resident.
std::optional<std::uint64_t> peak_resident_bytes(int pid);
// Starts a new peak for peak_resident_bytes; false when the system refused.
bool reset_peak_resident(int pid);
// The entries of /proc/<pid>/fd.
std::optional<std::uint64_t> open_descriptors(int pid);
// CPU time its live threads have taken so far, in seconds: the scheduler's
// nanosecond counts (/proc/<pid>/task/*/schedstat), finer than the clock
// ticks of /proc/<pid>/stat.
std::optional<double> cpu_seconds(int pid);
// CPU time of the children it has waited for (cutime and cstime of
// /proc/<pid>/stat), in seconds, at the clock tick's resolution: what a
// forking server's connections took once they ended.
std::optional<double> waited_children_cpu_seconds(int pid);

}  // namespace harlune::test
