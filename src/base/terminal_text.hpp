// Text from outside (request paths, model names, server messages) made safe
// to print on a terminal: control characters would otherwise let a remote
// caller move the cursor, retitle the window or fake log lines.
#pragma once

#include <string>
#include <string_view>

namespace harlune::text {

enum class LineBreaks { Escape, Keep };

// Appends `s` to `out` with C0 controls and DEL written as \xNN, C1 controls
// (U+0080..U+009F) as \u00NN, code points that would hide or reorder part of
// the line (text::is_hidden_code_point) as \uNNNN or \UNNNNNNNN, and bytes
// that are not valid UTF-8 as \xNN. With LineBreaks::Keep, newline and tab
// pass unchanged. Everything else, ASCII or not, is copied as it is.
void append_terminal_safe(std::string& out, std::string_view s, LineBreaks breaks = LineBreaks::Escape);

// `s` made safe as above, on one line.
std::string terminal_safe(std::string_view s);

}  // namespace harlune::text
