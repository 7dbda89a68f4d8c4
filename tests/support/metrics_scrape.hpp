// Reading a scrape's text in tests: the value of one series.
#pragma once

#include <optional>
#include <string_view>

namespace harlune::test {

// The value of the sample whose name and labels are exactly `series`
// (e.g. `x_total{code="200"}`); nullopt when the text has no such line.
std::optional<double> sample_value(std::string_view text, std::string_view series);

// sample_value, with 0 for a series not (yet) in the text: a counter that
// was never raised.
double counter_value(std::string_view text, std::string_view series);

// The sum of every sample of the family `name` (any labels).
double family_sum(std::string_view text, std::string_view name);

}  // namespace harlune::test
