#include "base/table_writer.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace harlune {
namespace {

std::string layout(std::string_view in) {
  std::ostringstream out;
  TableWriter tw(out);
  tw.write(in);
  tw.flush();
  return out.str();
}

TEST(TableWriter, PadsColumnsToWidestCellPlusTwo) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"no tabs\n", "no tabs\n"},
      // The last cell of each line is not padded.
      {"NAME\tSLUG\tURL\nMain\tdefault\thttps://x\n",
       "NAME  SLUG     URL\nMain  default  https://x\n"},
      // Width counts characters, not bytes.
      {"é\tx\nab\ty\n", "é   x\nab  y\n"},
      // Empty cells still take the column's width.
      {"\ta\nlong\tb\n", "      a\nlong  b\n"},
      // A line without a tab ends the column block: the blocks are sized apart.
      {"a\t1\nlonger line\nbbbbbb\t2\n", "a  1\nlonger line\nbbbbbb  2\n"},
      // A line with fewer cells ends the block of the later columns only.
      {"a\tb\tc\naa\tlong\nx\ty\tz\n", "a   b  c\naa  long\nx   y  z\n"},
      // No newline after the last line: none is added.
      {"k\tv", "k  v"},
      // Trailing tab: the cell is terminated, the rest is empty.
      {"ab\t\nc\t\n", "ab  \nc   \n"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(layout(in), want) << ::testing::PrintToString(std::string(in));
}

TEST(TableWriter, WritesNothingBeforeFlushAndStartsAfreshAfter) {
  std::ostringstream out;
  TableWriter tw(out);
  tw.write("a\tb\n");
  tw.write("ccc\td\n");
  EXPECT_EQ(out.str(), "");
  tw.flush();
  EXPECT_EQ(out.str(), "a    b\nccc  d\n");
  tw.write("x\ty\n");
  tw.flush();
  EXPECT_EQ(out.str(), "a    b\nccc  d\nx  y\n");
}

}  // namespace
}  // namespace harlune
