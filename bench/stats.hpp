// Summaries of repeated measurements and the lines that print a figure
// beside its goal, for the benchmarks. A figure is measured in several
// runs; its median is the figure, and min and max show how much the
// machine moved under it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace harlune::bench {

// HARLUNE_BENCH_QUICK=1: fewer runs and smaller sizes, to check that a
// benchmark works rather than to measure.
inline bool quickMode() {
  const char* quick = std::getenv("HARLUNE_BENCH_QUICK");
  return quick && *quick && std::string_view(quick) != "0";
}

// The value at fraction `p` (0..1) of the sorted samples; -1 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// One figure over its runs.
struct Samples {
  std::vector<double> runs;

  void add(double x) { runs.push_back(x); }
  bool empty() const { return runs.empty(); }
  double median() const { return bench::median(runs); }
  double min() const { return runs.empty() ? -1 : *std::min_element(runs.begin(), runs.end()); }
  double max() const { return runs.empty() ? -1 : *std::max_element(runs.begin(), runs.end()); }
};

// Per run, a / b: how a figure compares with its baseline of the same run.
inline Samples ratios(const Samples& a, const Samples& b) {
  Samples out;
  for (std::size_t i = 0; i < a.runs.size() && i < b.runs.size(); ++i) {
    out.add(b.runs[i] > 0 ? a.runs[i] / b.runs[i] : -1);
  }
  return out;
}

// Per run, a - b.
inline Samples differences(const Samples& a, const Samples& b) {
  Samples out;
  for (std::size_t i = 0; i < a.runs.size() && i < b.runs.size(); ++i) out.add(a.runs[i] - b.runs[i]);
  return out;
}

inline std::string format(const char* spec, double x) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, spec, x);
  return buffer;
}

// "median unit [min..max]".
inline std::string spread(const Samples& s, const char* spec, std::string_view unit) {
  std::string out = format(spec, s.median());
  if (!unit.empty()) out += " " + std::string(unit);
  out += " [" + format(spec, s.min()) + ".." + format(spec, s.max()) + "]";
  return out;
}

enum class Bound { AtMost, AtLeast };

// What a figure is held to: `bound` `limit`, where the figure's median is
// compared with the limit.
struct Goal {
  Bound bound = Bound::AtMost;
  double limit = 0;
  std::string text;  // how the goal reads, e.g. "<= 1.3x floor"

  bool met(double value) const {
    if (value < 0) return false;  // a failed measurement meets nothing
    return bound == Bound::AtMost ? value <= limit : value >= limit;
  }
};

inline Goal atMost(double limit, std::string text) { return Goal{Bound::AtMost, limit, std::move(text)}; }
inline Goal atLeast(double limit, std::string text) { return Goal{Bound::AtLeast, limit, std::move(text)}; }

// Prints "  figure  value  (goal ...; notes)  PASS|MISS" and returns
// whether the goal was met; `judged` is the number held to the goal (the
// figure itself, or its ratio to a baseline).
inline bool goalLine(std::string_view figure, const std::string& value, const Goal& goal, double judged,
                     std::string_view notes = {}) {
  const bool met = goal.met(judged);
  const std::string note = notes.empty() ? std::string() : "; " + std::string(notes);
  std::printf("  %-44.*s %s  (goal %s%s)  %s\n", int(figure.size()), figure.data(), value.c_str(), goal.text.c_str(),
              note.c_str(), met ? "PASS" : "MISS");
  return met;
}

// A figure without a goal of its own: a baseline, or for information.
inline void infoLine(std::string_view figure, const std::string& value, std::string_view notes = {}) {
  std::printf("  %-44.*s %s%s%.*s%s\n", int(figure.size()), figure.data(), value.c_str(), notes.empty() ? "" : "  (",
              int(notes.size()), notes.data(), notes.empty() ? "" : ")");
}

}  // namespace harlune::bench
