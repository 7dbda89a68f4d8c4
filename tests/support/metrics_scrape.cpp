/*
 * Walks a scrape's text line by line without copying it, picking out either one exact series or
 * the total of a family.
 */
#include "support/metrics_scrape.hpp"

#include <string>

namespace harlune::test {

std::optional<double> sample_value(std::string_view text, std::string_view series) {
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // The space must follow at once, so `x_total` matches neither `x_total_more 1` nor
    // `x_total{code="200"} 1`.
    if (!line.starts_with(series) || line.size() <= series.size() || line[series.size()] != ' ') continue;
    std::string value(line.substr(series.size() + 1));
    try {
      return std::stod(value);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

double family_sum(std::string_view text, std::string_view name) {
  double sum = 0;
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (!line.starts_with(name) || line.size() <= name.size()) continue;
    // A brace or a space ends the family name: for `x_total`, the lines `x_total{code="200"} 3`
    // and `x_total{code="500"} 1` add up to 4, while `x_total_more 9` is left out.
    if (line[name.size()] != '{' && line[name.size()] != ' ') continue;
    // Label values may contain spaces, so the search runs from the end.
    auto space = line.rfind(' ');
    try {
      sum += std::stod(std::string(line.substr(space + 1)));
    } catch (const std::exception&) {
    }
  }
  return sum;
}

double counter_value(std::string_view text, std::string_view series) { return sample_value(text, series).value_or(0); }

}  // namespace harlune::test
