#include "base/terminal_text.hpp"

#include <gtest/gtest.h>

namespace harlune::text {
namespace {

TEST(AppendTerminalSafe, EscapesControlsAndKeepsPrintableText) {
  struct Case {
    std::string in;
    LineBreaks breaks;
    std::string want;
  } cases[] = {
      {"/v1/chat/completions?x=1", LineBreaks::Escape, "/v1/chat/completions?x=1"},
      {"caf\u00e9 \u6a21\u578b \U0001F600", LineBreaks::Escape, "caf\u00e9 \u6a21\u578b \U0001F600"},
      {"\x1b]0;owned\x07", LineBreaks::Escape, "\\x1b]0;owned\\x07"},
      {"a\r\nb\tc", LineBreaks::Escape, "a\\x0d\\x0ab\\x09c"},
      {"a\r\nb\tc", LineBreaks::Keep, "a\\x0d\nb\tc"},
      {std::string("nul\0end", 7), LineBreaks::Keep, "nul\\x00end"},
      {"del\x7f", LineBreaks::Escape, "del\\x7f"},
      // C1 CSI as a UTF-8 character, and stray bytes that are not UTF-8.
      {"\xc2\x9b" "2J", LineBreaks::Escape, "\\u009b2J"},
      {"\xc2\xa0", LineBreaks::Escape, "\xc2\xa0"},
      {"bad\xff\x9b", LineBreaks::Escape, "bad\\xff\\x9b"},
      {"cut\xe6\xa8", LineBreaks::Escape, "cut\\xe6\\xa8"},
  };
  for (const Case& c : cases) {
    std::string out = "prefix:";
    append_terminal_safe(out, c.in, c.breaks);
    EXPECT_EQ(out, "prefix:" + c.want) << c.in;
  }
}

}  // namespace
}  // namespace harlune::text
