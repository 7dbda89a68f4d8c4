// What the metrics read from /proc and from the GPU tools. Nothing crashes,
// and every number that reaches the metrics message is finite and in range.
#include <cmath>

#include "fuzz_target.hpp"
#include "metrics/gpu_csv.hpp"
#include "metrics/system_stats.hpp"

using namespace harlune;
using namespace harlune::metrics;

static void checkGPUs(const std::vector<protocol::GPU>& gpus) {
  for (const auto& g : gpus) FUZZ_CHECK(std::isfinite(g.Util), g.Name);
}

FUZZ_TARGET(proc_stats) {
  auto cpu = ParseCPUInfo(input);
  FUZZ_CHECK(cpu.LogicalCount >= 0, std::to_string(cpu.LogicalCount));
  auto stat = ParseProcStat(input);
  if (stat) {
    FUZZ_CHECK(stat->Busy <= stat->Total, "busy above total");
    // Against an earlier reading of zero and against itself.
    for (const CPUTimes& before : {CPUTimes{}, *stat}) {
      double busy = BusyPercent(before, *stat);
      FUZZ_CHECK(std::isfinite(busy) && busy >= 0 && busy <= 100, std::to_string(busy));
    }
  }
  if (auto load = ParseLoadAvg(input)) {
    for (double l : *load) FUZZ_CHECK(std::isfinite(l) && l >= 0, std::to_string(l));
  }
  ParseMemInfo(input);
  checkGPUs(ParseNvidiaCSV(input));
  checkGPUs(ParseRocmCSV(input));
}
