// The family of a model-API route, for metrics: a few fixed words, so a
// label made of them stays small whatever paths callers send. Pure logic.
#pragma once

#include <string_view>

namespace harlune::proxy {

// "chat", "completions", "responses", "messages", "embeddings",
// "generate_content", "count_tokens", "models", "version", or "other" for
// anything else (including paths outside the allow-list). `decodedPath` is
// the percent-decoded path without its query.
std::string_view RouteFamily(std::string_view decodedPath);

}  // namespace harlune::proxy
