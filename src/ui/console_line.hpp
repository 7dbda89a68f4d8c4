// The pieces of a console line that the agent's and the relay's text output
// share, so that both print alike: colours, the time stamp, padding, and the
// line of one request ("GET    /v1/models 200 12ms ...").
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace harlune::ui {

// SGR codes of the colours both programs use.
namespace sgr {
inline constexpr std::string_view kBold = "1";
inline constexpr std::string_view kDim = "2";
inline constexpr std::string_view kRed = "31";
inline constexpr std::string_view kGreen = "32";
inline constexpr std::string_view kYellow = "33";
inline constexpr std::string_view kBoldGreen = "1;32";
}  // namespace sgr

// Appends `text` to `out`, wrapped in the SGR colour `code` when `color` is
// on and there is a code.
void paint(std::string& out, bool color, std::string_view code, std::string_view text);

// The start of a line: the local time as HH:MM:SS, dimmed, and two spaces.
std::string stamp(bool color, std::chrono::system_clock::time_point now);

// Appends `s` followed by spaces up to `width` characters, like "%-*s".
void pad(std::string& out, std::string_view s, std::size_t width);

// The colour of an HTTP status: green below 400, yellow for 4xx, red above.
std::string_view status_color(int status);

// Appends the line of one request after its stamp, without the newline:
// the method padded to six columns, the path, the status in its colour and
// the duration dimmed, then `details` dimmed when there are any. Method and
// path come from outside and are made terminal-safe here; `details` must
// already be safe and start with a space.
void append_request(std::string& out, bool color, std::string_view method, std::string_view path, int status,
                    std::chrono::nanoseconds duration, std::string_view details);

}  // namespace harlune::ui
