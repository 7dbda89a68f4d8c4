// The metrics collector: the machine's hardware description for hello, and
// the periodic load sample sent as the metrics message.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "metrics/run_tool.hpp"
#include "metrics/system_stats.hpp"
#include "metrics/token_rate.hpp"
#include "protocol/messages.hpp"

namespace harlune {
class Event;
}

namespace harlune::metrics {

// x rounded to one decimal: trunc(x * 10 + 0.5) / 10.
double round1(double x);
// x rounded to two decimals: trunc(x * 100 + 0.5) / 100.
double round2(double x);

// How long a GPU reading serves samples before the tools run again.
inline constexpr std::chrono::seconds kGPUCacheFor{4};

// Hardware and Sample run on one event loop; the callbacks are called from
// it, without any collector lock held. Create with NewCollector (or
// make_shared) and share the pointer.
class Collector {
 public:
  Collector();
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  std::shared_ptr<TokenRate> Rate;                    // tokens-per-second meter, or none
  std::function<std::vector<std::string>()> Loaded;  // models loaded in memory, or none
  std::function<int()> InFlight;                      // requests being served, or none
  std::function<std::string()> Health;                // "healthy"/"draining", or none

  // The hardware: CPU cores, model and memory, and a fresh GPU reading
  // ("gpus" is always present, possibly empty).
  asio::awaitable<protocol::Hardware> Hardware(Context ctx);

  // The current load. Costs at most one GPU tool run, and only when the
  // cached reading is older than kGPUCacheFor; everything else is read
  // without waiting.
  asio::awaitable<protocol::Metrics> Sample(Context ctx);

  // Replaceable for tests: where system statistics come from, how GPU tools
  // are found and how long they may run, and the clock of the GPU cache.
  // The statistics reader takes its first CPU reading when it is made, with
  // the collector, so the first sample's CPU share covers the run so far.
  SystemStats stats;
  ToolOptions tools;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;

 private:
  asio::awaitable<std::vector<protocol::GPU>> readGPUs(Context ctx, bool force);

  // The GPU cache. Readings are serialised: while one runs (gpuBusy set),
  // other readers wait for it to finish.
  std::vector<protocol::GPU> gpuCached;
  std::optional<std::chrono::steady_clock::time_point> gpuAt;
  std::shared_ptr<Event> gpuBusy;
};

// A collector with a 30-second token meter and no callbacks.
std::shared_ptr<Collector> NewCollector();

}  // namespace harlune::metrics
