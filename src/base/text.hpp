// Small text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>

namespace harlune::text {

// `s` as a double-quoted literal with Go's %q escapes: \a \b \f \n \r \t \v,
// \" and \\, \xNN for bytes that are not valid UTF-8, \uNNNN for other
// control characters. Printable characters, ASCII or not, stay as they are.
std::string quote(std::string_view s);

// Decodes the UTF-8 sequence that starts at s[i]: its length in bytes with
// the code point in `cp`, or 0 when the bytes there are not valid UTF-8.
size_t utf8_decode(std::string_view s, size_t i, unsigned& cp);

// ASCII lower- and upper-case copies.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
bool equal_fold(std::string_view a, std::string_view b);

// `s` without leading and trailing spaces, tabs, CR and LF.
std::string_view trim(std::string_view s);

}  // namespace harlune::text
