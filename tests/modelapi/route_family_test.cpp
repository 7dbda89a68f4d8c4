#include "modelapi/route_family.hpp"

#include <gtest/gtest.h>

#include <string>

namespace harlune::proxy {
namespace {

TEST(RouteFamily, EveryAllowedRouteHasItsFamilyAndAnythingElseIsOther) {
  struct Case {
    std::string path;
    std::string family;
  } cases[] = {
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
      {"/v1/models/llama3", "models"},
      {"/v1beta/models", "models"},
      {"/v1beta/models/gemini-pro", "models"},
      {"/api/tags", "models"},
      {"/api/show", "models"},
      {"/api/version", "version"},
      {"/v1beta/models/gemini-pro:generateContent", "generate_content"},
      {"/v1/models/gemini-pro:streamGenerateContent", "generate_content"},
      {"/v1beta/models/e:embedContent", "embeddings"},
      {"/v1beta/models/e:batchEmbedContents", "embeddings"},
      {"/v1beta/models/g:countTokens", "count_tokens"},
      {"/v1beta/models/g:somethingNew", "other"},
      {"/api/pull", "other"},
      {"/v1/chat/completions/extra", "other"},
      {"/admin", "other"},
      {"", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(RouteFamily(c.path), c.family) << c.path;
}

}  // namespace
}  // namespace harlune::proxy
