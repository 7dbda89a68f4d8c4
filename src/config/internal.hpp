// Helpers shared by the configuration's own sources and tests.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace harlune::config {

// The first non-empty value, or "".
std::string first(std::initializer_list<std::string_view> values);

// Splits at every comma and space and drops empty pieces; other white space
// (a tab) stays part of its piece.
std::vector<std::string> splitList(std::string_view text);

// Trailing "/" removed, one "/v1/agent/connect" suffix removed, then the
// scheme swapped to its WebSocket form (toWebSocket) or its HTTP form.
// Scheme comparison is case-sensitive: anything else is returned as is.
std::string swapScheme(std::string_view text, bool toWebSocket);

}  // namespace harlune::config
