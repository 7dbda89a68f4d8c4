/*
 * Decides whether a version string is older than a minimum, by parsing both into numeric parts and
 * comparing them left to right. An unreadable version counts as below any readable minimum, while
 * an empty or unreadable minimum turns the check off.
 */
#include "relay/agent_version.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace harlune::relay {

namespace {

struct Parsed {
  std::vector<std::uint64_t> numbers;  // 64 bits on every target, 32-bit ones included
  bool preRelease = false;
};

std::optional<Parsed> parseVersion(std::string_view v) {
  if (v.starts_with('v') || v.starts_with('V')) v.remove_prefix(1);
  // Cut before looking for a dash, so "1.2.0+a-b" is not taken for a pre-release.
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  Parsed out;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    out.preRelease = true;
    v = v.substr(0, dash);
  }
  if (v.empty()) return std::nullopt;
  while (true) {
    auto dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // Rejects "1..2", "1.", "1.2x" and a part too big for 64 bits.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    out.numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

bool VersionReadable(std::string_view version) { return parseVersion(version).has_value(); }

bool VersionBelow(std::string_view version, std::string_view minimum) {
  if (minimum.empty()) return false;
  auto min = parseVersion(minimum);
  if (!min) return false;  // the configuration is checked when it is read
  auto have = parseVersion(version);
  if (!have) return true;
  std::size_t n = std::max(have->numbers.size(), min->numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing parts count as zero, so "1.2" equals "1.2.0".
    std::uint64_t a = i < have->numbers.size() ? have->numbers[i] : 0;
    std::uint64_t b = i < min->numbers.size() ? min->numbers[i] : 0;
    if (a != b) return a < b;
  }
  // With equal numbers, "1.4.0-rc1" is below "1.4.0"; two pre-releases tie, whatever their
  // suffixes.
  return have->preRelease && !min->preRelease;
}

}  // namespace harlune::relay
