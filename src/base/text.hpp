// Small text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>

namespace harlune::text {

// Lower-case hexadecimal digits, indexed by a nibble.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// `s` as a double-quoted literal with Go's %q escapes: \a \b \f \n \r \t \v,
// \" and \\, \xNN for bytes that are not valid UTF-8, \uNNNN (\UNNNNNNNN
// above U+FFFF) for other control characters and for hidden code points
// (is_hidden_code_point). Visible characters, ASCII or not, stay as they are.
std::string quote(std::string_view s);

// True for code points a terminal obeys or draws as blank without showing
// what they are, so that text from outside could reorder or hide part of a
// line: bidirectional embeddings, overrides, isolates and marks,
// zero-width and other invisible format characters, fillers, no-break and
// other unusual spaces, and line and paragraph separators. Code points below
// U+00A0 are not judged here (controls have their own escapes).
bool is_hidden_code_point(unsigned cp);

// Appends the escape of code point `cp`: \uNNNN, or \UNNNNNNNN above U+FFFF.
void append_unicode_escape(std::string& out, unsigned cp);

// Decodes the UTF-8 sequence that starts at s[i]: its length in bytes with
// the code point in `cp`, or 0 when the bytes there are not valid UTF-8.
size_t utf8_decode(std::string_view s, size_t i, unsigned& cp);

// `s` as one single-quoted POSIX shell word, each ' written as '\''.
// Nothing inside it is expanded or run when the line is pasted.
std::string shell_quote(std::string_view s);

// ASCII lower- and upper-case copies.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
bool equal_fold(std::string_view a, std::string_view b);

// `s` without leading and trailing spaces, tabs, CR and LF.
std::string_view trim(std::string_view s);

}  // namespace harlune::text
