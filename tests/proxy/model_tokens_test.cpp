#include <gtest/gtest.h>

#include <string>

#include "modelapi/model_name.hpp"
#include "proxy/tokens.hpp"

namespace harlune::proxy {
namespace {

TEST(ModelName, FromPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/v1/models/llama3", "llama3"},
      {"/v1beta/models/gemini-pro:generateContent", "gemini-pro"},
      {"/v1/models/qwen2.5?x=1", "qwen2.5"},
      {"/v1/models/org/model", "org"},
      {"/v1/models", ""},
      {"/v1/models/", ""},
      {"/api/chat", ""},
      {"/x/models/a/models/b", "a"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(modelFromPath(path), want) << path;
}

TEST(ModelName, FromBody) {
  const std::string name200(200, 'm');
  const std::string cafe200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xc3\xa9";  // 200 characters, 400 bytes
    return s;
  }();
  const std::pair<std::string, std::string> cases[] = {
      {R"({"model":"llama3","stream":true})", "llama3"},
      {"{ \"model\" \t\r\n:\f \"qwen2.5:7b\" }", "qwen2.5:7b"},
      {R"({"messages":[],"model": "gpt-oss"})", "gpt-oss"},
      // An escaped quote or backslash in the name: not reported.
      {R"({"model":"a\"b"})", ""},
      {R"({"model":"a\\b"})", ""},
      {R"({"model":""})", ""},
      {R"({"model": 5})", ""},
      {R"({"Model":"x"})", ""},
      {"{\"model\"\v:\"x\"}", ""},
      // The first match that holds wins; one that fails does not stop the search.
      {R"({"model":"a\"b","x":{"model":"second"}})", "second"},
      {R"({"model":"one","model":"two"})", "one"},
      // The name is limited to 200 characters, counted as characters.
      {R"({"model":")" + name200 + R"("})", name200},
      {R"({"model":")" + name200 + "m\"}", ""},
      {R"({"model":")" + cafe200 + R"("})", cafe200},
      {R"({"model":")" + name200 + R"(x"},"model":"short"})", "short"},
      {"", ""},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(modelFromBody(body), want) << body;
}

TEST(Tokens, LastUsageFieldWins) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"", 0},
      {R"({"done":true})", 0},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":7,"total_tokens":10}})", 7},
      {"{\"eval_count\":3}\n{\"eval_count\":10}\n{\"done\":true,\"eval_count\": 42}\n", 42},
      {R"({"completion_tokens":7} ... {"output_tokens":9})", 9},
      {R"({"output_tokens":9} ... {"completion_tokens":7})", 7},
      {R"("usageMetadata":{"promptTokenCount":4,"candidatesTokenCount": 12,"totalTokenCount":16})", 12},
      {"\"eval_count\" \t\n:\r\f 5", 5},
      {R"("eval_count":"5")", 0},
      {R"("eval_count":-5)", 0},
      // The last field's number does not fit: that field is passed over,
      // its earlier values are not used, and an earlier field counts.
      {R"("output_tokens":4 "eval_count":2 "eval_count":99999999999999999999)", 4},
      {R"("eval_count":9223372036854775807)", 9223372036854775807},
  };
  for (const auto& [tail, want] : cases) EXPECT_EQ(TokensFromTail(tail), want) << tail;
}

TEST(Tokens, TailKeepsTheLastBytes) {
  tailBuffer tail = newTail();
  EXPECT_EQ(tail.Bytes(), "");
  std::string all;
  // Pieces of many sizes, some larger than the tail itself.
  for (std::size_t size : {1u, 100u, 4095u, 3u, 5000u, 7u, 2048u, 2049u, 4096u, 1u, 8191u, 9u}) {
    std::string piece;
    for (std::size_t i = 0; i < size; ++i) piece += char('a' + (all.size() + i) % 26);
    tail.Write(piece);
    all += piece;
    std::string_view want = std::string_view(all).substr(all.size() > kTailBytes ? all.size() - kTailBytes : 0);
    ASSERT_EQ(tail.Bytes(), want) << "after a piece of " << size;
  }
}

}  // namespace
}  // namespace harlune::proxy
