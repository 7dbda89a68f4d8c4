// The model-API dialects a local server may speak. These four names are the
// only ones the rest of the program uses.
#pragma once

#include <optional>
#include <string_view>

namespace harlune::dialect {

inline constexpr std::string_view OllamaNative = "ollama-native";  // Ollama's own API under /api/
inline constexpr std::string_view OpenAI = "openai";               // OpenAI-style API under /v1/
inline constexpr std::string_view Anthropic = "anthropic";         // /v1/messages and /v1/models
inline constexpr std::string_view Gemini = "gemini";               // /v1beta/models

// The dialect a user's spelling names: trimmed, letter case ignored, and
// "ollama" accepted for "ollama-native". Anything else, the empty text
// included, gives nullopt.
std::optional<std::string_view> Normalize(std::string_view text);

}  // namespace harlune::dialect
