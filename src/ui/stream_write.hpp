// The one way a UI puts a finished report on its stream.
#pragma once

#include <ostream>
#include <string_view>

namespace harlune::ui {

// Writes `text` and flushes so it shows at once. Failures are ignored: a
// failed earlier write must not silence later reports (the error state is
// cleared first), and a stream set to throw must not carry an exception out
// of a report. The caller holds the UI's lock.
void write_report(std::ostream& out, std::string_view text) noexcept;

}  // namespace harlune::ui
