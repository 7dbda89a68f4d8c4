#include "base/text.hpp"

#include <gtest/gtest.h>

namespace harlune {
namespace {

TEST(Text, QuoteMatchesGoEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"llama", R"("llama")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::quote(c.in), c.out) << c.out;
}

TEST(Text, CaseAndTrimHelpers) {
  EXPECT_EQ(text::to_lower("OpenAI-1"), "openai-1");
  EXPECT_EQ(text::to_upper("gpt-oss"), "GPT-OSS");
  EXPECT_TRUE(text::equal_fold("Content-Type", "content-type"));
  EXPECT_FALSE(text::equal_fold("Content-Type", "content-typ"));
  EXPECT_EQ(text::trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(text::trim("   "), "");
}

}  // namespace
}  // namespace harlune
