/*
 * Walks the input once, copying runs of printable ASCII whole and handling what interrupts a run
 * one byte or one decoded code point at a time. Each turn of the loop moves `i` forward, so it
 * ends on malformed input too.
 */
#include "base/terminal_text.hpp"

#include "base/text.hpp"

namespace harlune::text {

namespace {

void put_escape(std::string& out, const char* prefix, unsigned v) {
  out += prefix;
  out += kHexDigits[(v >> 4) & 0xf];
  out += kHexDigits[v & 0xf];
}
}  // namespace

void append_terminal_safe(std::string& out, std::string_view s, LineBreaks breaks) {
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run of printable ASCII in one go: the common case.
    size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x7f) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (breaks == LineBreaks::Keep && (c == '\n' || c == '\t')) out += static_cast<char>(c);
      else put_escape(out, "\\x", c);
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = utf8_decode(s, i, cp);
    if (n == 0) {
      // Skips a single byte, so decoding resumes right after it: the bytes c3 41 give \xc3 and
      // then a plain A.
      put_escape(out, "\\x", c);
      ++i;
    } else if (cp <= 0x9f) {
      // ASCII was handled above, so `cp` is at least 0x80 and two digits suffice.
      put_escape(out, "\\u00", cp);
      i += n;
    } else if (is_hidden_code_point(cp)) {
      append_unicode_escape(out, cp);
      i += n;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
}

std::string terminal_safe(std::string_view s) {
  std::string out;
  append_terminal_safe(out, s);
  return out;
}

}  // namespace harlune::text
