#include "modelapi/routes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "modelapi/request_path.hpp"

namespace harlune::proxy {
namespace {

struct RouteCase {
  const char* method;
  std::string path;
  bool allowed;
};

TEST(AllowedPath, RouteTable) {
  const RouteCase cases[] = {
      // The exact routes, in every dialect.
      {"GET", "/v1/models", true},
      {"POST", "/v1/chat/completions", true},
      {"POST", "/v1/completions", true},
      {"POST", "/v1/embeddings", true},
      {"POST", "/v1/responses", true},
      {"POST", "/v1/messages", true},
      {"POST", "/v1/messages/count_tokens", true},
      {"GET", "/v1beta/models", true},
      {"POST", "/api/chat", true},
      {"POST", "/api/generate", true},
      {"POST", "/api/embed", true},
      {"POST", "/api/embeddings", true},
      {"POST", "/api/show", true},
      {"GET", "/api/tags", true},
      {"GET", "/api/version", true},
      // Method rules: letter case ignored, HEAD as GET, nothing else.
      {"post", "/v1/chat/completions", true},
      {"HEAD", "/api/tags", true},
      {"head", "/v1/models/llama3", true},
      {"GET", "/v1/chat/completions", false},
      {"POST", "/api/tags", false},
      {"HEAD", "/api/chat", false},
      {"PUT", "/api/chat", false},
      {"", "/v1/models", false},
      {"DELETE", "/api/delete", false},
      {"POST", "/api/pull", false},
      {"POST", "/api/create", false},
      {"GET", "/api/ps", false},
      // The query is not part of the route.
      {"GET", "/v1/models?limit=5", true},
      {"POST", "/v1/chat/completions?x=1#frag", true},
      {"GET", "/api/tags/", false},
      {"GET", "/API/TAGS", false},
      // A single model's record.
      {"GET", "/v1/models/llama3:8b", true},
      {"GET", "/v1/models/org/model", true},
      {"GET", "/v1/models/", false},
      {"POST", "/v1/models/llama3", false},
      // Gemini model records and actions.
      {"GET", "/v1beta/models/", true},
      {"GET", "/v1beta/models/gemini-pro", true},
      {"GET", "/v1beta/models/x:generateContent", false},
      {"POST", "/v1beta/models/x:generateContent", true},
      {"POST", "/v1beta/models/gemini-pro:streamGenerateContent?alt=sse", true},
      {"POST", "/v1/models/x:embedContent", true},
      {"POST", "/v1beta/models/x:batchEmbedContents", true},
      {"POST", "/v1beta/models/x:countTokens", true},
      {"POST", "/v1beta/models/a/b:generateContent", false},
      {"POST", "/v1beta/models/x:deleteModel", false},
      {"POST", "/v1beta/models/x:generateContentX", false},
      {"POST", "/v1beta/models/:generateContent", false},
      {"POST", "/v2/models/x:generateContent", false},
      // Dot segments, plain and percent-encoded, are refused wherever they are.
      {"GET", "/v1/../api/tags", false},
      {"GET", "/v1/models/..", false},
      {"GET", "/v1/models/.", false},
      {"GET", "/v1/models/%2e%2e", false},
      {"GET", "/v1/models/%2E%2e/x", false},
      {"GET", "/v1/models/%2e", false},
      {"GET", "/v1/models/..x", true},
      {"GET", "/v1/models/%2e%2e%2fapi", false},
      // Decoding happens before the check, so an encoded route is the route.
      {"POST", "/v1/chat%2Fcompletions", true},
      {"POST", "/api/%63hat", true},
      {"GET", "/v1/models/a%2Fb", true},
      // Paths that are not origin paths or do not parse.
      {"GET", "//v1/models", false},
      {"GET", "/\\v1/models", false},
      {"GET", "v1/models", false},
      {"GET", "", false},
      {"GET", "/v1/models\n", false},
      {"GET", "/v1/models\r", false},
      {"GET", std::string("/v1/models\0", 11), false},
      {"GET", "/v1/models/%zz", false},
      {"GET", "/v1/models/a%2", false},
      {"GET", "/v1/models/%", false},
      {"GET", "/v1/models?x=%zz", false},
      {"GET", "/v1/models#%zz", false},
      {"GET", "/v1/models/a\tb", false},
      {"GET", "/v1/models/a\x7f", false},
      {"GET", "/v1/models/a\x1b[2J", false},
      {"GET", "http://evil/v1/models", false},
      // What clients send without percent-encoding is parsed; the route is
      // still decided on the decoded path.
      {"GET", "/v1/models/a b", true},
      {"POST", "/v1/chat/completions?tag=a|b", true},
      {"GET", "/v1/models/mod\xc3\xa8le", true},
      {"GET", "/v1/models/{x}[y]^`\"<>|", true},
      {"GET", "/v1beta/models/gemini pro", true},
      {"POST", "/api/chat?q=\"x\" <y> {z}", true},
      {"GET", "/api/tags ", false},
      {"GET", "/api/tags|", false},
      {"POST", "/api/pull?name=a|b", false},
      {"GET", "/v1/models\xc3\xa8", false},
      {"GET", "/v1/chat/completions?x=|", false},
      // Model paths hold no backslash, CR, LF, NUL or empty segment, in any
      // spelling: a server that reads a backslash as "/" must not see another route.
      {"GET", "/v1/models/..%5C..%5Capi%5Cpull", false},
      {"GET", "/v1/models/a\\b", false},
      {"GET", "/v1beta/models/a%5cb", false},
      {"POST", "/v1beta/models/a%5Cb:generateContent", false},
      {"GET", "/v1/models/a%0d%0aX-Injected: 1", false},
      {"GET", "/v1/models/a%0a", false},
      {"GET", "/v1/models/a%00", false},
      {"GET", "/v1/models//x", false},
      {"GET", "/v1/models/a//b", false},
      {"GET", "/v1/models/a/", false},
      {"GET", "/v1/models//", false},
      {"GET", "/v1beta/models//", false},
      {"GET", "/v1beta/models/a%2F", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllowedPath(c.method, c.path), c.allowed) << c.method << " " << c.path;
  }
}

TEST(ValidatePath, RefusesNonOriginAndControlBytes) {
  const std::pair<std::string, bool> cases[] = {
      {"/", true},
      {"/v1/models?x=/y", true},
      {"/a/b/", true},
      {"", false},
      {"v1", false},
      {"//host/x", false},
      {"/\\host", false},
      {"/a\nb", false},
      {"/a\rb", false},
      {std::string("/a\0b", 4), false},
  };
  for (const auto& [path, ok] : cases) {
    Error err = ValidatePath(path);
    EXPECT_EQ(err.ok(), ok) << path;
    if (!ok) {
      EXPECT_EQ(err.message(), "invalid request path") << path;
    }
  }
}

}  // namespace
}  // namespace harlune::proxy
