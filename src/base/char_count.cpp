/*
 * Counts decoding steps through the text, moving one byte when utf8_decode returns 0 so the loop
 * always advances.
 */
#include "base/char_count.hpp"

#include "base/text.hpp"

namespace harlune::text {

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    unsigned cp = 0;
    std::size_t n = utf8_decode(s, i, cp);
    i += n == 0 ? 1 : n;
  }
  return count;
}

}  // namespace harlune::text
