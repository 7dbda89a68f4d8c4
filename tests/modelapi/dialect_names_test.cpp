#include <gtest/gtest.h>

#include "modelapi/dialect_names.hpp"

namespace harlune::dialect {
namespace {

TEST(Normalize, AcceptsTheFiveSpellingsIgnoringCaseAndSpace) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;
  } cases[] = {
      {" Ollama ", OllamaNative},
      {"ollama-native", OllamaNative},
      {"OLLAMA-NATIVE", OllamaNative},
      {"OpenAI", OpenAI},
      {"\tanthropic\n", Anthropic},
      {"Gemini", Gemini},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"llama", std::nullopt},
      {"open ai", std::nullopt},
      {"ollama_native", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalize(c.text), c.want) << "text " << c.text;
  }
}

}  // namespace
}  // namespace harlune::dialect
