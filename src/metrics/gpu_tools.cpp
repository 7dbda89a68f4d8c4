/*
 * Pairs each vendor's command line with the parser for its output; both go through read_tool,
 * which sets Ran only when run_tool returned output, even if no GPU was parsed from it.
 */
#include "metrics/gpu.hpp"

namespace harlune::metrics {

namespace {

// Runs one tool and parses what it printed.
asio::awaitable<GPUReading> read_tool(Context ctx, std::string program, std::vector<std::string> args,
                                      std::vector<protocol::GPU> (*parse)(std::string_view), ToolOptions tools) {
  auto out = co_await run_tool(std::move(ctx), std::move(program), std::move(args), std::move(tools));
  if (!out) co_return GPUReading{};
  co_return GPUReading{parse(*out), true};
}

}  // namespace

asio::awaitable<GPUReading> nvidia(Context ctx, ToolOptions tools) {
  // The field order here must match the positions ParseNvidiaCSV reads.
  std::vector<std::string> args = {"--query-gpu=name,utilization.gpu,memory.used,memory.total",
                                   "--format=csv,noheader,nounits"};
  // Not a coroutine itself: read_tool takes its parameters by value, so they outlive this call.
  return read_tool(std::move(ctx), "nvidia-smi", std::move(args), ParseNvidiaCSV, std::move(tools));
}

asio::awaitable<GPUReading> rocm(Context ctx, ToolOptions tools) {
  std::vector<std::string> args = {"--showuse", "--showmeminfo", "vram", "--csv"};
  return read_tool(std::move(ctx), "rocm-smi", std::move(args), ParseRocmCSV, std::move(tools));
}

}  // namespace harlune::metrics
