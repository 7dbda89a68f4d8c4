#include "metrics/system_stats.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/files.hpp"
#include "base/text.hpp"

namespace harlune::metrics {

namespace {

// No /proc file the readers use comes near this; anything larger is not
// what we expect and is not read.
constexpr std::size_t kMaxProcFile = 1 << 20;

// Calls fn(line) for each line of text.
template <class Fn>
void each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// "key<spaces/tabs>: value" -> key and value, both trimmed.
bool split_field(std::string_view line, std::string_view& key, std::string_view& value) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  key = text::trim(line.substr(0, colon));
  value = text::trim(line.substr(colon + 1));
  return true;
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The next space-separated word of s, removed from s.
std::string_view next_word(std::string_view& s) {
  size_t start = s.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(start);
  size_t end = s.find_first_of(" \t");
  std::string_view word = s.substr(0, end);
  s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  return word;
}

// Locale-independent, unlike strtod.
bool parse_double(std::string_view s, double& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

CPUInfo ParseCPUInfo(std::string_view text) {
  static constexpr std::string_view kModelKeys[] = {"model name", "cpu model", "Processor", "Hardware"};
  std::string_view models[std::size(kModelKeys)];
  CPUInfo info;
  each_line(text, [&](std::string_view line) {
    std::string_view key, value;
    if (!split_field(line, key, value)) return;
    // "processor" counts CPUs; "Processor" (capital P) is a model name on
    // older ARM kernels.
    if (key == "processor") {
      ++info.LogicalCount;
      return;
    }
    for (size_t i = 0; i < std::size(kModelKeys); ++i) {
      if (key == kModelKeys[i] && models[i].empty()) models[i] = value;
    }
  });
  for (auto m : models) {
    if (!m.empty()) {
      info.ModelName = std::string(m);
      break;
    }
  }
  return info;
}

std::optional<CPUTimes> ParseProcStat(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (next_word(line) != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal [guest guest_nice]; the
  // guest times are already part of user and nice. Old kernels stop after
  // idle or iowait.
  std::uint64_t v[8] = {};
  int n = 0;
  for (; n < 8; ++n) {
    std::string_view word = next_word(line);
    if (word.empty()) break;
    if (!parse_u64(word, v[n])) return std::nullopt;
  }
  if (n < 4) return std::nullopt;
  CPUTimes t;
  for (auto x : v) {
    // Real counters are far from 2^64; a sum that wraps is not a reading.
    if (x > std::numeric_limits<std::uint64_t>::max() - t.Total) return std::nullopt;
    t.Total += x;
  }
  t.Busy = t.Total - v[3] - v[4];
  return t;
}

double BusyPercent(const CPUTimes& before, const CPUTimes& after) {
  if (after.Busy <= before.Busy) return 0;
  if (after.Total <= before.Total) return 100;
  double pct = 100.0 * static_cast<double>(after.Busy - before.Busy) / static_cast<double>(after.Total - before.Total);
  return pct > 100 ? 100 : pct;
}

std::optional<std::array<double, 3>> ParseLoadAvg(std::string_view text) {
  std::array<double, 3> out{};
  for (double& d : out) {
    // from_chars also reads "nan" and "inf", which no load average is and
    // the metrics message could not carry.
    if (!parse_double(next_word(text), d) || !std::isfinite(d) || d < 0) return std::nullopt;
  }
  return out;
}

std::optional<MemInfo> ParseMemInfo(std::string_view text) {
  std::optional<std::uint64_t> total, available, freeKB, buffers, cached;
  each_line(text, [&](std::string_view line) {
    std::string_view key, value;
    if (!split_field(line, key, value)) return;
    std::optional<std::uint64_t>* slot = key == "MemTotal"       ? &total
                                         : key == "MemAvailable" ? &available
                                         : key == "MemFree"      ? &freeKB
                                         : key == "Buffers"      ? &buffers
                                         : key == "Cached"       ? &cached
                                                                 : nullptr;
    if (!slot || *slot) return;
    std::string_view rest = value;
    std::uint64_t kb;
    if (parse_u64(next_word(rest), kb)) *slot = kb;
  });
  // Sizes in bytes that would not fit 64 bits are not real readings.
  constexpr std::uint64_t kMaxKiB = std::numeric_limits<std::uint64_t>::max() / 1024;
  if (!total || *total > kMaxKiB) return std::nullopt;
  MemInfo m;
  m.TotalBytes = *total * 1024;
  std::uint64_t availableKiB = 0;
  if (available) {
    availableKiB = *available;
  } else {
    for (auto part : {freeKB, buffers, cached}) availableKiB += std::min(part.value_or(0), kMaxKiB);
  }
  // Capped at the total: no more can be free than there is.
  m.AvailableBytes = std::min(availableKiB, *total) * 1024;
  return m;
}

SystemStats::SystemStats(std::string procRoot) : root(std::move(procRoot)) {
  // The first busy share then covers the time since this reader was made
  // (at process start, with the collector) rather than since boot. When
  // the counters cannot be read now, the first share falls back to boot.
  if (auto text = read("stat")) {
    if (auto now = ParseProcStat(*text)) prev = *now;
  }
}

SystemStats::SystemStats(const SystemStats& other) : root(other.root) {
  std::lock_guard lock(other.mu);
  prev = other.prev;
}

SystemStats& SystemStats::operator=(const SystemStats& other) {
  if (this == &other) return *this;
  CPUTimes p;
  {
    std::lock_guard lock(other.mu);
    p = other.prev;
  }
  std::lock_guard lock(mu);
  root = other.root;
  prev = p;
  return *this;
}

std::optional<std::string> SystemStats::read(std::string_view name) const {
  auto data = files::read_file(root + "/" + std::string(name), kMaxProcFile);
  if (!data) return std::nullopt;
  return std::move(*data);
}

std::optional<CPUInfo> SystemStats::CPU() const {
  auto text = read("cpuinfo");
  if (!text) return std::nullopt;
  return ParseCPUInfo(*text);
}

std::optional<double> SystemStats::CPUPercent() {
  auto text = read("stat");
  if (!text) return std::nullopt;
  auto now = ParseProcStat(*text);
  if (!now) return std::nullopt;
  std::lock_guard lock(mu);
  double pct = BusyPercent(prev, *now);
  prev = *now;
  return pct;
}

std::optional<std::array<double, 3>> SystemStats::LoadAvg() const {
  auto text = read("loadavg");
  if (!text) return std::nullopt;
  return ParseLoadAvg(*text);
}

std::optional<MemInfo> SystemStats::Memory() const {
  auto text = read("meminfo");
  if (!text) return std::nullopt;
  return ParseMemInfo(*text);
}

int SystemStats::UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return OnlineCPUs();
}

int SystemStats::OnlineCPUs() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace harlune::metrics
