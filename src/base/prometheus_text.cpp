/*
 * Collects metric values and renders them in the Prometheus text format. Samples are formatted as
 * soon as they are added and gathered in one block per metric name, so the final text only has to
 * put the HELP and TYPE lines before each block. Histograms store separate bucket counts and sum
 * them up when written. Label values and help texts are escaped on the way out.
 */
#include "base/prometheus_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace harlune::prom {

// `bounds` must be in ascending order, since Observe searches it by halves. The extra count is for
// values above the last bound.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {}

void Histogram::Observe(double value) {
  // A single NaN would turn `sum_` into NaN for good.
  if (std::isnan(value)) return;
  // The first bound at or above the value; past the end is the +Inf bucket.
  auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  // Bounds are inclusive: with bounds 1 and 5, the values 1, 3 and 9 go to counts 0, 1 and 2.
  ++counts_[static_cast<std::size_t>(at - bounds_.begin())];
  sum_ += value;
  ++count_;
}

// Counts of 1, 1 and 1 give 1, 2 and 3. An index past the end gives the total.
std::uint64_t Histogram::Cumulative(std::size_t i) const {
  std::uint64_t n = 0;
  for (std::size_t j = 0; j <= i && j < counts_.size(); ++j) n += counts_[j];
  return n;
}

// Keeps the number of distinct labels at 25 at most, whatever statuses come in: 404 stays "404",
// 418 becomes "4xx", 302 "3xx" and 700 "other".
std::string StatusLabel(int status) {
  static constexpr int kKnown[] = {200, 201, 204, 400, 401, 402, 403, 404, 405, 408, 413,
                                   426, 429, 431, 499, 500, 502, 503, 504};
  if (std::find(std::begin(kKnown), std::end(kKnown), status) != std::end(kKnown)) return std::to_string(status);
  if (status >= 100 && status <= 599) return std::to_string(status / 100) + "xx";
  return "other";
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Quotes stay as they are, because help text is not quoted in the output, unlike label values.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  // Without a format argument, to_chars gives the shortest text that reads back as the same
  // double, whatever the locale: 0.1 is written as "0.1".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "NaN";  // cannot happen: 32 bytes hold any double
  return std::string(buffer, end);
}

namespace {

std::string_view typeName(Type type) {
  switch (type) {
    case Type::Counter: return "counter";
    case Type::Gauge: return "gauge";
    case Type::Histogram: return "histogram";
  }
  return "untyped";
}

void appendLabels(std::string& out, std::span<const Label> labels) {
  // A sample without labels is written without braces.
  if (labels.empty()) return;
  out += '{';
  bool first = true;
  for (const Label& l : labels) {
    if (!first) out += ',';
    first = false;
    out.append(l.Name).append("=\"").append(EscapeLabelValue(l.Value)).append("\"");
  }
  out += '}';
}

void appendSample(std::string& out, std::string_view name, std::span<const Label> labels, std::string_view value) {
  out.append(name);
  appendLabels(out, labels);
  out.append(" ").append(value).append("\n");
}

// A family's label names paired with one child's values.
std::vector<Label> labelsOf(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  std::vector<Label> out;
  out.reserve(names.size());
  // Stops at the shorter list, so a surplus name or value is left out.
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) out.push_back(Label{names[i], values[i]});
  return out;
}

}  // namespace

// Finds the block by name alone, so the type and help from the first call stand and later ones are
// ignored. This keeps all samples of one name together even when other metrics are added in
// between.
Writer::Block& Writer::block(std::string_view name, Type type, std::string_view help) {
  auto it = std::find_if(blocks_.begin(), blocks_.end(), [&](const Block& b) { return b.name == name; });
  if (it != blocks_.end()) return *it;
  blocks_.push_back(Block{std::string(name), type, std::string(help), {}});
  return blocks_.back();
}

void Writer::Sample(std::string_view name, Type type, std::string_view help, std::span<const Label> labels,
                    double value) {
  appendSample(block(name, type, help).samples, name, labels, FormatValue(value));
}

// 9007199254740993, for example, would come out as 9007199254740992 by way of a double.
void Writer::Sample(std::string_view name, Type type, std::string_view help, std::span<const Label> labels,
                    std::uint64_t value) {
  // Integers exactly, also beyond what a double holds without rounding.
  appendSample(block(name, type, help).samples, name, labels, std::to_string(value));
}

// Writes the cumulative buckets, then the sum and the count. Bounds 1 and 5 with the values 1, 3
// and 9 give buckets of 1, 2 and 3, a sum of 13 and a count of 3. The "+Inf" bucket equals the
// count because Observe raises both together.
void Writer::histogram(Block& b, std::span<const Label> labels, const Histogram& h) {
  std::vector<Label> withLe(labels.begin(), labels.end());
  // The "le" label goes last and is overwritten for each bucket; the sum and count lines use the
  // original labels without it.
  withLe.push_back(Label{"le", {}});
  const std::string bucket = b.name + "_bucket";
  const auto& bounds = h.Bounds();
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : std::string("+Inf");
    withLe.back().Value = le;
    appendSample(b.samples, bucket, withLe, std::to_string(h.Cumulative(i)));
  }
  appendSample(b.samples, b.name + "_sum", labels, FormatValue(h.Sum()));
  appendSample(b.samples, b.name + "_count", labels, std::to_string(h.Count()));
}

void Writer::Add(std::string_view name, std::string_view help, const Counter& c) {
  Sample(name, Type::Counter, help, {}, c.Value);
}

void Writer::Add(std::string_view name, std::string_view help, const Gauge& g) {
  Sample(name, Type::Gauge, help, {}, g.Value);
}

void Writer::Add(std::string_view name, std::string_view help, const Histogram& h) {
  histogram(block(name, Type::Histogram, help), {}, h);
}

void Writer::Add(std::string_view name, std::string_view help, const Family<Counter>& f) {
  // Creates the block first, so a family without children still gets its HELP and TYPE lines.
  block(name, Type::Counter, help);
  for (const auto& [values, c] : f.Children()) Sample(name, Type::Counter, help, labelsOf(f.LabelNames(), values), c.Value);
}

void Writer::Add(std::string_view name, std::string_view help, const Family<Gauge>& f) {
  block(name, Type::Gauge, help);
  for (const auto& [values, g] : f.Children()) Sample(name, Type::Gauge, help, labelsOf(f.LabelNames(), values), g.Value);
}

void Writer::Add(std::string_view name, std::string_view help, const Family<Histogram>& f) {
  // The reference is kept across the loop, which works because histogram() only appends to this
  // block and creates no others.
  Block& b = block(name, Type::Histogram, help);
  for (const auto& [values, h] : f.Children()) histogram(b, labelsOf(f.LabelNames(), values), h);
}

// Blocks come out in the order their names were first added. Nothing is cleared, so a second call
// returns the same text plus whatever was added since.
std::string Writer::Text() const {
  std::string out;
  for (const Block& b : blocks_) {
    out.append("# HELP ").append(b.name).append(" ").append(EscapeHelp(b.help)).append("\n");
    out.append("# TYPE ").append(b.name).append(" ").append(typeName(b.type)).append("\n");
    out.append(b.samples);
  }
  return out;
}

}  // namespace harlune::prom
