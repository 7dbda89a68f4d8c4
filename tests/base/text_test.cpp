/*
 * Checks the text helpers by comparing their results with fixed strings: quoting is run over a
 * table of inputs, while case folding and trimming are checked one call at a time.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace harlune {
namespace {

TEST(Text, QuoteMatchesGoEscapes) {
  struct Case {
    // A std::string rather than a char pointer, because one input begins with a NUL byte and needs
    // its explicit length of 3; built from a bare literal it would end up empty.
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
      // Code points that would reorder or hide text are escaped; visible
      // characters beside them are not.
      {"file\u202Etxt.exe", R"("file\u202etxt.exe")"},
      {"\u2066a\u2069 \u200Bb\u200F", R"("\u2066a\u2069 \u200bb\u200f")"},
      {"x\u00A0y\u3000z\u2060\uFEFF", R"("x\u00a0y\u3000z\u2060\ufeff")"},
      {"tag\U000E0041", R"("tag\U000e0041")"},
      {"\U0001F600 \u6a21\u578b", "\"\U0001F600 \u6a21\u578b\""},
  };
  // The expected text is printed on failure because the cases have no names.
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
