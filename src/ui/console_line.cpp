/*
 * Builds console lines by appending to a string the caller owns; nothing here writes to a stream
 * or takes a lock. append_request puts a line together from pad and paint, and stamp supplies the
 * start that callers place before it.
 */
#include "ui/console_line.hpp"

#include "base/duration.hpp"
#include "base/terminal_text.hpp"
#include "base/time_text.hpp"

namespace harlune::ui {

void paint(std::string& out, bool color, std::string_view code, std::string_view text) {
  // Plain output gets no reset sequence either.
  if (!color || code.empty()) {
    out += text;
    return;
  }
  out += "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
}

std::string stamp(bool color, std::chrono::system_clock::time_point now) {
  std::string out;
  out.reserve(96);
  paint(out, color, sgr::kDim, format_local_clock(now));
  out += "  ";
  return out;
}

void pad(std::string& out, std::string_view s, std::size_t width) {
  out += s;
  // Characters, not bytes: UTF-8 continuation bytes take no column.
  std::size_t chars = 0;
  // "é" is the bytes C3 A9; A9 masked with C0 gives 80, so the pair counts as one. Text longer
  // than `width` is not cut.
  for (char ch : s) chars += (static_cast<unsigned char>(ch) & 0xc0) != 0x80;
  if (chars < width) out.append(width - chars, ' ');
}

std::string_view status_color(int status) {
  if (status < 400) return sgr::kGreen;
  if (status < 500) return sgr::kYellow;
  return sgr::kRed;
}

void append_request(std::string& out, bool color, std::string_view method, std::string_view path, int status,
                    std::chrono::nanoseconds duration, std::string_view details) {
  // Made safe before padding, so escapes count towards the six columns.
  pad(out, text::terminal_safe(method), 6);
  out += ' ';
  text::append_terminal_safe(out, path);
  out += ' ';
  paint(out, color, status_color(status), std::to_string(status));
  out += ' ';
  paint(out, color, sgr::kDim, format_duration(round_duration(duration, std::chrono::milliseconds(1))));
  // Nothing at all after the duration when there are no details, not even
  // an empty colour sequence.
  if (!details.empty()) paint(out, color, sgr::kDim, details);
}

}  // namespace harlune::ui
