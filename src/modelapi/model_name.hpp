// The model a relayed request names, for the request report. Pure logic.
#pragma once

#include <string>
#include <string_view>

namespace harlune::proxy {

// Bytes of the request body searched for the model name.
inline constexpr std::size_t kBodyHeadBytes = 16 * 1024;

// The model in a path such as "/v1/models/llama3" or
// "/v1beta/models/gemini-pro:generateContent" (the path as received); empty
// when the path names none.
std::string modelFromPath(std::string_view path);

// The first `"model": "<name>"` in the start of a request body, with a name of
// 1 to 200 characters holding no quote and no backslash; empty when none.
std::string modelFromBody(std::string_view head);

}  // namespace harlune::proxy
