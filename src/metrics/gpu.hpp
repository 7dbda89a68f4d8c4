// GPU readers: the vendors' command-line tools, run with a time limit, and
// the parsers of their CSV output.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <vector>

#include "base/context.hpp"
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

// One GPU per line of "name, util, used MiB, total MiB"; lines with fewer
// than four fields are skipped; values that are not numbers (N/A) read as 0.
std::vector<protocol::GPU> ParseNvidiaCSV(std::string_view text);

// A header line naming the columns, then one line per card ("card0,...");
// other lines are skipped. Utilisation comes from the first column whose
// name contains "gpu use", total and used memory (bytes) from the first
// containing "vram total" and "vram total used".
std::vector<protocol::GPU> ParseRocmCSV(std::string_view text);

}  // namespace harlune::metrics
