/*
 * Writes go straight to the target stream, and a bounded tail of the same bytes stays behind for
 * error reports.
 */
#include "install/tail_stream.hpp"

namespace harlune::install {

// The base is built before buf_ exists, so it starts with a null buffer; rdbuf then installs buf_
// and clears the bad state that null left.
TailStream::TailStream(std::ostream& to, std::size_t keep) : std::ostream(nullptr), buf_(to, keep) { rdbuf(&buf_); }

void TailStream::Buf::remember(const char* s, std::size_t n) {
  if (n >= keep) {
    kept.assign(s + (n - keep), keep);
    return;
  }
  kept.append(s, n);
  if (kept.size() > keep) kept.erase(0, kept.size() - keep);
}

TailStream::int_type TailStream::Buf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize TailStream::Buf::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  to.write(s, n);
  remember(s, static_cast<std::size_t>(n));
  return to ? n : 0;
}

int TailStream::Buf::sync() {
  to.flush();
  return to ? 0 : -1;
}

}  // namespace harlune::install
