// Metrics sampling cost. Prints figures; never fails.
//
//   1. Sample with no GPU tool installed and a warm GPU cache: the time of
//      one sample (median and 99th percentile; goal: median under 200 µs).
//   2. Memory before and after 10,000 samples (goal: no growth): resident
//      set, its anonymous part (file pages of code paged in late show up in
//      the first but are no growth of ours) and the allocator's bytes in use.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "metrics/collector.hpp"

namespace {

using namespace harlune;
using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when unknown.
long status_kb(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Takes one sample per slot of `times` (allocated and touched by the
// caller, so it does not count as growth), storing each one's time in
// microseconds.
void take_samples(asio::io_context& io, metrics::Collector& c, std::vector<double>& times) {
  auto ctx = Context::root(io.get_executor());
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (double& t : times) {
      auto start = Clock::now();
      auto m = co_await c.Sample(ctx);
      t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (m.Type.empty()) std::puts("empty sample");  // keeps the sample from being optimised away
    }
  }, asio::detached);
  io.restart();
  io.run();
}

// Bytes the allocator has handed out and not yet taken back.
long heap_in_use() { return static_cast<long>(mallinfo2().uordblks); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  asio::io_context io;
  auto c = metrics::NewCollector();
  // No GPU tool can be found: what a machine without GPUs costs.
  c->tools.env = [](std::string_view) { return std::string("/nonexistent-harlune-bench-path"); };
  c->InFlight = [] { return 1; };
  c->Loaded = [] { return std::vector<std::string>{"llama3:8b"}; };
  c->Rate->Record(100);

  std::vector<double> warmup(1000, 0.0), times(10000, 0.0);
  take_samples(io, *c, warmup);  // fills the GPU cache, pages in the code
  long rssBefore = status_kb("VmRSS");
  long anonBefore = status_kb("RssAnon");
  long heapBefore = heap_in_use();
  take_samples(io, *c, times);
  long heapAfter = heap_in_use();
  long rssAfter = status_kb("VmRSS");
  long anonAfter = status_kb("RssAnon");

  std::printf("sample, no GPU tool, warm cache: median %.1f us, p99 %.1f us (goal: median < 200 us)\n",
              percentile(times, 0.5), percentile(times, 0.99));
  std::printf("RSS before 10000 samples: %ld kB, after: %ld kB, growth %ld kB (goal: none); peak %ld kB\n", rssBefore,
              rssAfter, rssAfter - rssBefore, status_kb("VmHWM"));
  std::printf("anonymous RSS before: %ld kB, after: %ld kB, growth %ld kB\n", anonBefore, anonAfter,
              anonAfter - anonBefore);
  std::printf("heap in use before 10000 samples: %ld B, after: %ld B, growth %ld B (goal: none)\n", heapBefore,
              heapAfter, heapAfter - heapBefore);
  return 0;
}
