// An output stream that passes everything on to another stream and keeps
// the last bytes written, so that a failed command's own words can be
// quoted in the error that reports it.
#pragma once

#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>

namespace harlune::install {

class TailStream : public std::ostream {
 public:
  // Forwards to `to` (flushed with this stream) and keeps at most `keep` bytes.
  TailStream(std::ostream& to, std::size_t keep);

  // The last bytes written, at most `keep` of them.
  const std::string& tail() const { return buf_.kept; }

 private:
  struct Buf : std::streambuf {
    Buf(std::ostream& to, std::size_t keep) : to(to), keep(keep) {}
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;
    void remember(const char* s, std::size_t n);

    std::ostream& to;
    std::size_t keep;
    std::string kept;
  };
  Buf buf_;
};

}  // namespace harlune::install
