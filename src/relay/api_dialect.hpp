// What the relay must know of the four model-API dialects to answer public
// callers itself: which dialect a route belongs to, the dialect's usual
// shape of an error, and its model list. Pure logic.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "relay/routing.hpp"

namespace harlune::relay {

// The dialect of an allowed route ("openai", "anthropic", "gemini",
// "ollama-native"). `decodedPath` is the path after the public prefix. The
// model list "/v1/models" is Anthropic's when the caller sends the
// "anthropic-version" header its SDK always sends, OpenAI's otherwise.
std::string_view RouteDialect(std::string_view decodedPath, const net::HeaderList& headers);

// An error answer's body in the dialect's shape, e.g. OpenAI's
// {"error":{"message":...,"type":...,"param":null,"code":...}} or Ollama's
// {"error":"..."}. `code` is a short machine-readable word (may be empty).
std::string ErrorBody(std::string_view dialect, int status, std::string_view code, std::string_view message);

// The model lists the relay answers from what the machines announced, each
// with the models a provider of that dialect offers. `created` stands in
// for the creation time the dialects carry.
std::string OpenAIModelList(const std::vector<ModelEntry>& models, std::chrono::system_clock::time_point created);
std::string AnthropicModelList(const std::vector<ModelEntry>& models, std::chrono::system_clock::time_point created);
std::string OllamaTags(const std::vector<ModelEntry>& models, std::chrono::system_clock::time_point created);

}  // namespace harlune::relay
