// Token accounting on the end of a response: the usage field that comes last
// holds the final count, in streamed and whole responses alike. Pure logic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace harlune::proxy {

// Bytes at the end of a response searched for usage fields.
inline constexpr std::size_t kTailBytes = 4096;

// The count of the usage field ("completion_tokens", "eval_count",
// "output_tokens" or "candidatesTokenCount") that appears last in `tail`; 0
// when there is none or its number does not fit.
std::int64_t TokensFromTail(std::string_view tail);

// Keeps the last kTailBytes bytes of everything written to it.
class tailBuffer {
 public:
  tailBuffer() { buf.reserve(2 * kTailBytes); }
  void Write(std::string_view bytes);
  std::string_view Bytes() const;

 private:
  // Holds up to twice the tail so the front is dropped once per kTailBytes
  // bytes written, not on every write.
  std::string buf;
};

inline tailBuffer newTail() { return tailBuffer(); }

}  // namespace harlune::proxy
