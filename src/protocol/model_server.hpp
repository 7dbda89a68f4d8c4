// What the agent relies on from local model servers (Ollama, LM Studio,
// vLLM, the llama.cpp server and anything speaking their dialects): the
// paths it probes, the Ollama model list and pull, the readiness paths, and
// the usage fields that carry a response's token count.
#pragma once

#include <string_view>

namespace harlune::protocol::model_server {

// Dialect probes (GET).
inline constexpr std::string_view kOllamaTagsPath = "/api/tags";        // also the Ollama model list
inline constexpr std::string_view kOllamaVersionPath = "/api/version";
inline constexpr std::string_view kOllamaPsPath = "/api/ps";            // models loaded in memory
inline constexpr std::string_view kModelsPath = "/v1/models";           // OpenAI and Anthropic
inline constexpr std::string_view kGeminiModelsPath = "/v1beta/models";

// Model download (POST, Ollama).
inline constexpr std::string_view kOllamaPullPath = "/api/pull";

// Readiness (GET, 200 when ready).
inline constexpr std::string_view kOllamaReadyPath = "/";
inline constexpr std::string_view kLlamaCppReadyPath = "/health";

// Usage fields near the end of a response that give its token count, one
// per dialect: OpenAI, Ollama, Anthropic, Gemini.
inline constexpr std::string_view kUsageCompletionTokens = "completion_tokens";
inline constexpr std::string_view kUsageEvalCount = "eval_count";
inline constexpr std::string_view kUsageOutputTokens = "output_tokens";
inline constexpr std::string_view kUsageCandidatesTokenCount = "candidatesTokenCount";

}  // namespace harlune::protocol::model_server
