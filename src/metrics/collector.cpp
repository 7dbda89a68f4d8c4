#include "metrics/collector.hpp"

#include <cmath>

#include "base/event.hpp"
#include "metrics/gpu.hpp"

namespace harlune::metrics {

double round1(double x) { return std::trunc(x * 10 + 0.5) / 10; }
double round2(double x) { return std::trunc(x * 100 + 0.5) / 100; }

Collector::Collector() : Rate(NewTokenRate(kTokenRateWindow)) {}
Collector::~Collector() = default;

std::shared_ptr<Collector> NewCollector() { return std::make_shared<Collector>(); }

asio::awaitable<std::vector<protocol::GPU>> Collector::readGPUs(Context ctx, bool force) {
  // One reading at a time: wait for a running one, then decide again.
  while (gpuBusy) {
    auto running = gpuBusy;
    if (!co_await running->wait(ctx)) co_return gpuCached;
  }
  if (!force && gpuAt && now() - *gpuAt < kGPUCacheFor) co_return gpuCached;

  auto busy = std::make_shared<Event>(ctx.executor());
  gpuBusy = busy;
  struct Done {
    Collector& c;
    std::shared_ptr<Event> busy;
    ~Done() {
      if (c.gpuBusy == busy) c.gpuBusy.reset();
      busy->set();
    }
  } done{*this, busy};

  // NVIDIA first; AMD only when the NVIDIA tool could not run. A tool that
  // ran and listed nothing is an answer too.
  GPUReading reading = co_await nvidia(ctx, tools);
  if (!reading.Ran) reading = co_await rocm(ctx, tools);
  // A reading cut short by the caller's cancellation says nothing about
  // the machine: leave the cache as it was.
  if (ctx.done()) co_return gpuCached;
  gpuCached = std::move(reading.GPUs);
  gpuAt = now();
  co_return gpuCached;
}

asio::awaitable<protocol::Hardware> Collector::Hardware(Context ctx) {
  protocol::Hardware hw;
  hw.CPUCores = SystemStats::UsableCPUs();
  // The logical CPU count replaces it: the "processor" entries of cpuinfo,
  // or the C library's count when the file lists none.
  auto cpu = stats.CPU();
  if (cpu) hw.CPUModel = cpu->ModelName;
  int logical = cpu && cpu->LogicalCount > 0 ? cpu->LogicalCount : SystemStats::OnlineCPUs();
  if (logical > 0) hw.CPUCores = logical;
  if (auto mem = stats.Memory()) hw.RAMTotalBytes = mem->TotalBytes;
  hw.GPUs = co_await readGPUs(ctx, true);
  co_return hw;
}

asio::awaitable<protocol::Metrics> Collector::Sample(Context ctx) {
  protocol::Metrics m;
  m.TS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count();
  m.Health = std::string(protocol::kHealthHealthy);
  if (Health) m.Health = Health();
  if (auto pct = stats.CPUPercent()) m.CPUPercent = round1(*pct);
  if (auto load = stats.LoadAvg()) m.LoadAvg = {round2((*load)[0]), round2((*load)[1]), round2((*load)[2])};
  if (auto mem = stats.Memory()) {
    m.RAMTotalBytes = mem->TotalBytes;
    m.RAMUsedBytes = mem->TotalBytes - mem->AvailableBytes;
  }
  m.GPUs = co_await readGPUs(ctx, false);
  if (InFlight) m.InFlight = InFlight();
  if (Loaded) m.LoadedModels = Loaded();
  if (Rate) m.TokensPerSec = round1(Rate->Rate());
  co_return m;
}

}  // namespace harlune::metrics
