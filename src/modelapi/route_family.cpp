/*
 * Maps a decoded path to a fixed metrics word: an exact match in one table wins, otherwise a path
 * under a model prefix is judged by the action after its last colon. The returned views point at
 * string literals, so they outlive the path passed in.
 */
#include "modelapi/route_family.hpp"

namespace harlune::proxy {

namespace {

struct ExactRoute {
  std::string_view path;
  std::string_view family;
};

constexpr ExactRoute kExact[] = {
    {"/v1/chat/completions", "chat"},
    {"/api/chat", "chat"},
    {"/v1/completions", "completions"},
    {"/api/generate", "completions"},
    {"/v1/responses", "responses"},
    {"/v1/messages", "messages"},
    {"/v1/messages/count_tokens", "count_tokens"},
    {"/v1/embeddings", "embeddings"},
    {"/api/embed", "embeddings"},
    {"/api/embeddings", "embeddings"},
    {"/v1/models", "models"},
    {"/v1beta/models", "models"},
    {"/api/tags", "models"},
    {"/api/show", "models"},
    {"/api/version", "version"},
};

// Gemini's model actions: ".../models/<model>:<action>".
struct Action {
  std::string_view action;
  std::string_view family;
};

constexpr Action kActions[] = {
    {"generateContent", "generate_content"},
    {"streamGenerateContent", "generate_content"},
    {"embedContent", "embeddings"},
    {"batchEmbedContents", "embeddings"},
    {"countTokens", "count_tokens"},
};

}  // namespace

std::string_view RouteFamily(std::string_view path) {
  for (const ExactRoute& r : kExact) {
    if (r.path == path) return r.family;
  }
  // Both prefixes end in a slash, so the bare "/v1/models" list has to be matched by the exact
  // table above.
  const bool underModels = path.starts_with("/v1/models/") || path.starts_with("/v1beta/models/");
  if (!underModels) return "other";
  // For "/v1beta/models/gemini-pro:embedContent" the text after the last colon is "embedContent",
  // which gives "embeddings".
  auto colon = path.rfind(':');
  if (colon == std::string_view::npos) return "models";  // one model's description
  std::string_view action = path.substr(colon + 1);
  for (const Action& a : kActions) {
    if (a.action == action) return a.family;
  }
  return "other";
}

}  // namespace harlune::proxy
