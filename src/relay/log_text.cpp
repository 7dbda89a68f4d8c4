#include "relay/log_text.hpp"

#include "base/terminal_text.hpp"

namespace harlune::relay {

namespace {

// A UTF-8 continuation byte: 10xxxxxx.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

std::string AgentText(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text::terminal_safe(text);
  std::size_t end = maxBytes;
  // Back to the start of the sequence the cut would split; a sequence is at
  // most four bytes, so invalid text (all continuation bytes) stops after
  // three steps and is cut where it is.
  for (int steps = 0; steps < 3 && end > 0 && continuation(text[end]); ++steps) --end;
  if (end > 0 && continuation(text[end])) end = maxBytes;
  std::string out = text::terminal_safe(text.substr(0, end));
  out += "... [cut, " + std::to_string(text.size()) + " bytes in all]";
  return out;
}

WarningLimit::WarningLimit(Clock now, int perWindow, std::chrono::steady_clock::duration window)
    : now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }),
      perWindow_(perWindow),
      window_(window) {}

std::optional<std::string> WarningLimit::Line(std::string_view prefix, std::string_view message) {
  auto now = now_();
  std::uint64_t droppedBefore = 0;
  if (!windowStart_ || now - *windowStart_ >= window_) {
    droppedBefore = dropped_;
    windowStart_ = now;
    taken_ = 0;
    dropped_ = 0;
  }
  if (taken_ >= perWindow_) {
    ++dropped_;
    if (taken_ > perWindow_) return std::nullopt;
    ++taken_;
    return std::string(prefix) + "further warnings suppressed";
  }
  ++taken_;
  std::string line = std::string(prefix);
  line += message;
  if (droppedBefore > 0) line += " (" + std::to_string(droppedBefore) + " earlier warning(s) suppressed)";
  return line;
}

}  // namespace harlune::relay
