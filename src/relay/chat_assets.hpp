// The chat page's files (src/relay/chat/), turned into byte arrays when the
// program is built (cmake/EmbedFiles.cmake writes their definitions).
#pragma once

#include <string_view>

namespace harlune::relay::chat_assets {

std::string_view Html();
std::string_view Script();
std::string_view Style();

}  // namespace harlune::relay::chat_assets
