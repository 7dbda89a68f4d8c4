// GPU readers: the vendors' command-line tools, run with a time limit, their
// output parsed by the parsers of gpu_csv.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <vector>

#include "base/context.hpp"
#include "metrics/gpu_csv.hpp"
#include "metrics/run_tool.hpp"
#include "protocol/messages.hpp"

namespace harlune::metrics {

struct GPUReading {
  std::vector<protocol::GPU> GPUs;
  // The tool was found and exited with status 0 within its time limit,
  // whatever its output held.
  bool Ran = false;
};

// nvidia-smi --query-gpu=name,utilization.gpu,memory.used,memory.total
//            --format=csv,noheader,nounits
asio::awaitable<GPUReading> nvidia(Context ctx, ToolOptions tools);
// rocm-smi --showuse --showmeminfo vram --csv
asio::awaitable<GPUReading> rocm(Context ctx, ToolOptions tools);

}  // namespace harlune::metrics
