#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "modelapi/dialect_names.hpp"
#include "dialect/responses.hpp"

namespace harlune::dialect {
namespace {

using Names = std::vector<std::string>;

TEST(ParseOllamaModels, PresenceOfTheListDecides) {
  struct Case {
    std::string body;
    std::optional<Names> want;
  } cases[] = {
      {R"({"models":[]})", Names{}},
      {R"({"models":[{"name":"llama3:8b","model":"llama3:8b-full"},{"name":"","model":"qwen:7b"},{"model":"phi3"}]})",
       Names{"llama3:8b", "qwen:7b", "phi3"}},
      {R"({"Models":[{"NAME":"mixed-case"}]})", Names{"mixed-case"}},
      {R"({"models":[null,{"name":"x"}],"extra":{"a":1}})", Names{"", "x"}},
      {R"({})", std::nullopt},
      {R"({"models":null})", std::nullopt},
      {R"({"models":"llama"})", std::nullopt},
      {R"({"models":[{"name":5}]})", std::nullopt},
      {R"({"models":[1]})", std::nullopt},
      {R"([{"name":"x"}])", std::nullopt},
      {R"({"models":[)", std::nullopt},
      {"<html>not json</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseOllamaModels(c.body), c.want) << c.body;
  }
}

TEST(ParseOllamaVersion, ReadsTheVersionOrNothing) {
  EXPECT_EQ(parseOllamaVersion(R"({"version":"0.5.7"})"), "0.5.7");
  EXPECT_EQ(parseOllamaVersion(R"({"version":7})"), "");
  EXPECT_EQ(parseOllamaVersion(R"({})"), "");
  EXPECT_EQ(parseOllamaVersion("garbage"), "");
}

TEST(ClassifyV1Models, TellsOpenAIFromAnthropic) {
  struct Case {
    std::string body;
    std::string_view kind;
    Names ids;
  } cases[] = {
      {R"({"object":"list","data":[]})", OpenAI, {}},
      {R"({"object":"list","data":[{"id":"gpt-oss","object":"model"},{"id":"qwen"}]})", OpenAI, {"gpt-oss", "qwen"}},
      // Each Anthropic sign alone is enough, whatever "object" says.
      {R"({"data":[{"id":"claude-x","type":"model"}]})", Anthropic, {"claude-x"}},
      {R"({"object":"list","data":[],"has_more":false})", Anthropic, {}},
      {R"({"data":[],"first_id":""})", Anthropic, {}},
      {R"({"data":[{"id":"a","type":"model"}],"has_more":true,"first_id":"a","last_id":"a"})", Anthropic, {"a"}},
      // No sign and no list object: neither.
      {R"({"object":"catalog","data":[{"id":"x"}]})", "", {}},
      {R"({"data":[{"id":"x"}]})", "", {}},
      {R"({"object":"list"})", "", {}},
      {R"({"object":"list","data":null})", "", {}},
      {R"({"object":"list","data":{"id":"x"}})", "", {}},
      {R"({"object":"list","data":[{"id":["x"]}]})", "", {}},
      {R"({"object":"list","data":[],"has_more":"yes"})", "", {}},
      {"{\"object\":\"list\",\"data\":[", "", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    V1Models got = classifyV1Models(c.body);
    EXPECT_EQ(got.kind, c.kind) << c.body;
    EXPECT_EQ(got.ids, c.ids) << c.body;
  }
}

TEST(ParseGeminiModels, StripsOnlyALeadingModelsPrefix) {
  struct Case {
    std::string body;
    std::optional<Names> want;
  } cases[] = {
      {R"({"models":[{"name":"models/gemma-3"},{"name":"tuned/models/x"},{"name":"models/"},{"name":"plain"}]})",
       Names{"gemma-3", "tuned/models/x", "", "plain"}},
      {R"({"models":[]})", Names{}},
      {R"({"models":null})", std::nullopt},
      {R"({"nextPageToken":"x"})", std::nullopt},
      {R"({"models":[{"name":1}]})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseGeminiModels(c.body), c.want) << c.body;
  }
}

}  // namespace
}  // namespace harlune::dialect
