// Readers for the bodies of the detection probes. Each takes the body text
// and returns what it found; a body that is not JSON of the expected shape
// (a known key holding a value of another type included) counts as not
// found. Unknown keys are ignored and known keys match ignoring letter case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harlune::dialect {

// The models of an Ollama list (/api/tags, /api/ps): for each entry in order
// its "name", or its "model" when the name is empty. nullopt when the body
// does not decode or "models" is absent or null; an empty array gives an
// empty list.
std::optional<std::vector<std::string>> parseOllamaModels(std::string_view body);

// The "version" of an /api/version answer; empty when absent or unreadable.
std::string parseOllamaVersion(std::string_view body);

// What a /v1/models answer looks like.
struct V1Models {
  std::string_view kind;         // OpenAI, Anthropic, or empty for neither
  std::vector<std::string> ids;  // the "id" of each "data" entry, in order
};
// An answer with "data" is Anthropic-style when it carries "has_more" or
// "first_id", or an entry of "type" "model"; otherwise it is OpenAI-style
// when "object" is "list", and neither when not.
V1Models classifyV1Models(std::string_view body);

// The model names of a /v1beta/models answer with any leading "models/"
// removed. nullopt when the body does not decode or "models" is absent or null.
std::optional<std::vector<std::string>> parseGeminiModels(std::string_view body);

}  // namespace harlune::dialect
