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
      {"\xc2\xa0", LineBreaks::Escape, "\\u00a0"},
      {"bad\xff\x9b", LineBreaks::Escape, "bad\\xff\\x9b"},
      {"cut\xe6\xa8", LineBreaks::Escape, "cut\\xe6\\xa8"},
  };
  for (const Case& c : cases) {
    std::string out = "prefix:";
    append_terminal_safe(out, c.in, c.breaks);
    EXPECT_EQ(out, "prefix:" + c.want) << c.in;
  }
}

// Code points a terminal obeys without showing them: a model name or server
// message holding one could reorder the rest of the line or hide part of it.
TEST(AppendTerminalSafe, EscapesCodePointsThatReorderOrHideText) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"model\u202Elmth.exe", "model\\u202elmth.exe"},  // right-to-left override
      {"\u202Aa\u202Bb\u202Cc\u202Dd", "\\u202aa\\u202bb\\u202cc\\u202dd"},
      {"\u2066x\u2067y\u2068z\u2069", "\\u2066x\\u2067y\\u2068z\\u2069"},
      {"a\u200Bb\u200Cc\u200Dd\u200Ee\u200Ff", "a\\u200bb\\u200cc\\u200dd\\u200ee\\u200ff"},
      {"\u2060\u2061\u2062\u2063\u2064\uFEFF", "\\u2060\\u2061\\u2062\\u2063\\u2064\\ufeff"},
      {"a\u2003b\u202Fc\u205Fd\u3000e\u1680f", "a\\u2003b\\u202fc\\u205fd\\u3000e\\u1680f"},
      {"line\u2028break\u2029", "line\\u2028break\\u2029"},
      {"soft\u00ADhyphen\u061C\u3164", "soft\\u00adhyphen\\u061c\\u3164"},
      {"hidden\U000E0068\U000E0069", "hidden\\U000e0068\\U000e0069"},
      // Neighbours that are visible stay as they are.
      {"\u2010\u2027\u2030\u20AC\u00A1", "\u2010\u2027\u2030\u20AC\u00A1"},
  };
  for (const Case& c : cases) {
    for (LineBreaks breaks : {LineBreaks::Escape, LineBreaks::Keep}) {
      std::string out;
      append_terminal_safe(out, c.in, breaks);
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace harlune::text
