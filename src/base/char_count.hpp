// Length of a text in characters as UTF-8 decoders count them.
#pragma once

#include <cstddef>
#include <string_view>

namespace harlune::text {

// One per valid UTF-8 sequence, one per byte that starts none.
std::size_t char_count(std::string_view s);

}  // namespace harlune::text
