/*
 * Bridges the metrics collector and the installer, narrowing the collector's record to what
 * FromProtocol keeps.
 */
#include "install/detect_hardware.hpp"

#include "metrics/collector.hpp"

namespace harlune::install {

asio::awaitable<Hardware> DetectHardware(Context ctx) {
  auto collector = metrics::NewCollector();
  protocol::Hardware hw = co_await collector->Hardware(std::move(ctx));
  co_return FromProtocol(hw);
}

}  // namespace harlune::install
