// Metrics in the Prometheus text exposition format (version 0.0.4): plain
// counters, gauges and histograms that the event loop updates without locks,
// families of them keyed by label values, and a writer that prints them with
// one "# HELP" and "# TYPE" per family and every family's samples together.
//
// Label values are fixed words of the program (a route family, a status
// code, a close code), never text a caller sent, so a family's series stay
// few. Pure logic: no I/O.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harlune::prom {

// The content type of a scrape's answer.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Counter {
  std::uint64_t Value = 0;
  void Add(std::uint64_t n = 1) { Value += n; }
};

struct Gauge {
  double Value = 0;
  void Set(double v) { Value = v; }
  void Add(double d) { Value += d; }
};

// Observations sorted into buckets with fixed upper bounds; "+Inf" holds
// them all.
class Histogram {
 public:
  // `bounds`: finite upper bounds in ascending order.
  explicit Histogram(std::vector<double> bounds);

  // A NaN is not counted anywhere.
  void Observe(double value);

  const std::vector<double>& Bounds() const { return bounds_; }
  // Observations at or below Bounds()[i]; i == Bounds().size() gives all.
  std::uint64_t Cumulative(std::size_t i) const;
  double Sum() const { return sum_; }
  std::uint64_t Count() const { return count_; }

 private:
  std::vector<double> bounds_;
  std::vector<std::uint64_t> counts_;  // per bucket, not cumulative; the last one is above every bound
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

// One metric per combination of label values, made on first use from the
// prototype (a histogram's prototype carries its bounds).
template <class T>
class Family {
 public:
  explicit Family(std::vector<std::string> labelNames, T prototype = T{})
      : names_(std::move(labelNames)), prototype_(std::move(prototype)) {}

  // The metric for these values, one per label name in order (missing ones
  // are empty, extra ones ignored).
  T& With(std::initializer_list<std::string_view> values) {
    std::vector<std::string> key(names_.size());
    std::size_t i = 0;
    for (std::string_view v : values) {
      if (i == key.size()) break;
      key[i++] = std::string(v);
    }
    auto it = children_.find(key);
    if (it == children_.end()) it = children_.emplace(std::move(key), prototype_).first;
    return it->second;
  }

  const std::vector<std::string>& LabelNames() const { return names_; }
  // By label values, in ascending order, so every scrape lists them alike.
  const std::map<std::vector<std::string>, T>& Children() const { return children_; }

 private:
  std::vector<std::string> names_;
  T prototype_;
  std::map<std::vector<std::string>, T> children_;
};

struct Label {
  std::string_view Name;
  std::string_view Value;
};

enum class Type { Counter, Gauge, Histogram };

// Builds one scrape's text. Families are printed in the order they were
// first added; adding to a family again puts the samples with the first
// ones and keeps its first help and type.
class Writer {
 public:
  void Add(std::string_view name, std::string_view help, const Counter& c);
  void Add(std::string_view name, std::string_view help, const Gauge& g);
  void Add(std::string_view name, std::string_view help, const Histogram& h);
  void Add(std::string_view name, std::string_view help, const Family<Counter>& f);
  void Add(std::string_view name, std::string_view help, const Family<Gauge>& f);
  void Add(std::string_view name, std::string_view help, const Family<Histogram>& f);

  // One sample of family `name` with these labels.
  void Sample(std::string_view name, Type type, std::string_view help, std::span<const Label> labels, double value);
  void Sample(std::string_view name, Type type, std::string_view help, std::span<const Label> labels,
              std::uint64_t value);

  std::string Text() const;

 private:
  struct Block {
    std::string name;
    Type type;
    std::string help;
    std::string samples;
  };
  Block& block(std::string_view name, Type type, std::string_view help);
  void histogram(Block& b, std::span<const Label> labels, const Histogram& h);

  std::vector<Block> blocks_;
};

// An HTTP status as a label value: the usual codes as they are, others by
// class ("1xx" .. "5xx"), anything else "other".
std::string StatusLabel(int status);

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// Help text with backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);
// A sample value: the shortest text that reads back as the same double;
// "+Inf", "-Inf" and "NaN" for the special values.
std::string FormatValue(double value);

}  // namespace harlune::prom
