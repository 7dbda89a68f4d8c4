/*
 * Clears, writes and flushes inside one try block, so an exception ends here.
 */
#include "ui/stream_write.hpp"

namespace harlune::ui {

void write_report(std::ostream& out, std::string_view text) noexcept {
  try {
    out.clear();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
  } catch (...) {
  }
}

}  // namespace harlune::ui
