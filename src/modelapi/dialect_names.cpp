/*
 * Trims and lowercases the input, then returns one of the shared constants, so the result never
 * points into the temporary word.
 */
#include "modelapi/dialect_names.hpp"

#include "base/text.hpp"

namespace harlune::dialect {

std::optional<std::string_view> Normalize(std::string_view text) {
  const std::string word = text::to_lower(text::trim(text));
  if (word == OpenAI) return OpenAI;
  if (word == Anthropic) return Anthropic;
  if (word == Gemini) return Gemini;
  if (word == "ollama" || word == OllamaNative) return OllamaNative;
  return std::nullopt;
}

}  // namespace harlune::dialect
