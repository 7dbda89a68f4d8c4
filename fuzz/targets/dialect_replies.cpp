// Answers of local model servers to the detection probes: model lists of the
// four dialects and Ollama's version. Nothing crashes, and a /v1/models
// answer that is of neither style yields no models.
#include "modelapi/dialect_names.hpp"
#include "dialect/responses.hpp"
#include "fuzz_target.hpp"

using namespace harlune;

FUZZ_TARGET(dialect_replies) {
  dialect::parseOllamaModels(input);
  dialect::parseOllamaVersion(input);
  dialect::parseGeminiModels(input);
  auto v1 = dialect::classifyV1Models(input);
  FUZZ_CHECK(v1.kind.empty() || v1.kind == dialect::OpenAI || v1.kind == dialect::Anthropic, std::string(v1.kind));
  if (v1.kind.empty()) FUZZ_CHECK(v1.ids.empty(), "models without a style");
}
