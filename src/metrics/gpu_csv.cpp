/*
 * Turns the CSV text of the two GPU tools into protocol::GPU records. Both parsers trim the text,
 * cut it into views of the caller's buffer and copy out only names and numbers. A value that
 * cannot be read becomes 0 rather than an error, so it does not cost the card its entry. The
 * NVIDIA parser goes by field position and scales MiB to bytes; the ROCm parser locates its
 * columns through the header and takes byte counts unscaled.
 */
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "base/text.hpp"
#include "metrics/gpu_csv.hpp"

namespace harlune::metrics {

namespace {

// Keeps empty pieces: "a,,b" gives three, and empty input gives one, so callers may index element
// 0 unchecked.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A finite decimal number ("35", "+35.5", "1e2"), 0 when the text is not one.
double to_double(std::string_view s) {
  s = text::trim(s);
  // from_chars does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  // The end pointer must reach the end of the text, so "35 %" reads as 0, not 35.
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(d) ? d : 0;
}

// An unsigned decimal integer, 0 when the text is not one (or too large).
std::uint64_t to_u64(std::string_view s) {
  s = text::trim(s);
  std::uint64_t u = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), u);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() ? u : 0;
}

constexpr std::uint64_t kMiB = 1024 * 1024;

// Mebibytes to bytes, saturating instead of wrapping around.
std::uint64_t mib_to_bytes(std::uint64_t mib) {
  // Compared by division first, because the product itself could wrap.
  return mib > std::numeric_limits<std::uint64_t>::max() / kMiB ? std::numeric_limits<std::uint64_t>::max() : mib * kMiB;
}

}  // namespace

std::vector<protocol::GPU> ParseNvidiaCSV(std::string_view text) {
  std::vector<protocol::GPU> out;
  text = text::trim(text);
  if (text.empty()) return out;
  for (std::string_view line : split(text, '\n')) {
    auto f = split(line, ',');
    if (f.size() < 4) continue;
    protocol::GPU g;
    g.Name = std::string(text::trim(f[0]));
    g.Util = to_double(f[1]);
    g.VRAMUsedBytes = mib_to_bytes(to_u64(f[2]));
    g.VRAMTotalBytes = mib_to_bytes(to_u64(f[3]));
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<protocol::GPU> ParseRocmCSV(std::string_view text) {
  std::vector<protocol::GPU> out;
  auto lines = split(text::trim(text), '\n');
  if (lines.size() < 2) return out;
  std::optional<size_t> utilCol, totalCol, usedCol;
  auto header = split(lines[0], ',');
  for (size_t i = 0; i < header.size(); ++i) {
    std::string name = text::to_lower(header[i]);
    if (!utilCol && name.find("gpu use") != std::string::npos) utilCol = i;
    if (!totalCol && name.find("vram total") != std::string::npos) totalCol = i;
    if (!usedCol && name.find("vram total used") != std::string::npos) usedCol = i;
  }
  // A column absent from the header, or a row too short to hold it, yields empty text, which
  // converts to 0.
  auto column = [](const std::vector<std::string_view>& f, const std::optional<size_t>& col) -> std::string_view {
    return col && *col < f.size() ? f[*col] : std::string_view();
  };
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = split(lines[i], ',');
    if (f[0].substr(0, 4) != "card") continue;
    protocol::GPU g;
    g.Name = std::string(f[0]);
    g.Util = to_double(column(f, utilCol));
    g.VRAMTotalBytes = to_u64(column(f, totalCol));
    g.VRAMUsedBytes = to_u64(column(f, usedCol));
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace harlune::metrics
