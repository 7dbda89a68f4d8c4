// Parsers of the GPU tools' CSV output. Pure text work, no I/O.
#pragma once

#include <string_view>
#include <vector>

#include "protocol/messages.hpp"

namespace harlune::metrics {

// One GPU per line of "name, util, used MiB, total MiB"; lines with fewer
// than four fields are skipped; values that are not numbers (N/A) read as 0.
std::vector<protocol::GPU> ParseNvidiaCSV(std::string_view text);

// A header line naming the columns, then one line per card ("card0,...");
// other lines are skipped. Utilisation comes from the first column whose
// name contains "gpu use", total and used memory (bytes) from the first
// containing "vram total" and "vram total used".
std::vector<protocol::GPU> ParseRocmCSV(std::string_view text);

}  // namespace harlune::metrics
