/*
 * Splits the buffered text into lines of cells, lays them out recursively column by column, and
 * sends the result to the stream in one piece. The `widths` vector acts as a stack shared by the
 * recursion: its size is the column being worked on, and its entries are the widths that apply to
 * the current block of lines.
 */
#include "base/table_writer.hpp"

#include "base/char_count.hpp"

#include <algorithm>
#include <ostream>

namespace harlune {

void TableWriter::flush() {
  std::vector<Line> lines;
  std::string_view rest = pending_;
  for (;;) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    Line cells;
    for (;;) {
      std::size_t tab = line.find('\t');
      cells.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    lines.push_back(std::move(cells));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string out;
  out.reserve(pending_.size() + pending_.size() / 2);
  std::vector<std::size_t> widths;
  format(out, lines, 0, lines.size(), widths);
  out_ << out;
  // Cleared last, because the cells in `lines` are views into this buffer.
  pending_.clear();
}

// Finds the blocks of lines that have a cell in column widths.size(), sizes
// each block by its widest cell, and recurses into the next column.
void TableWriter::format(std::string& out, const std::vector<Line>& lines, std::size_t line0, std::size_t line1,
                         std::vector<std::size_t>& widths) const {
  const std::size_t column = widths.size();
  // The last cell has no tab after it and does not count: "a\tb" has a cell in column 0 but none
  // in column 1.
  auto hasCell = [&](std::size_t i) { return column + 1 < lines[i].size(); };
  for (std::size_t i = line0; i < line1; ++i) {
    if (!hasCell(i)) continue;
    writeLines(out, lines, line0, i, widths);
    line0 = i;
    std::size_t width = 0;
    // With padding 2, a block holding "ab" and "abcd" gets width 6.
    for (; i < line1 && hasCell(i); ++i) width = std::max(width, text::char_count(lines[i][column]) + padding_);
    widths.push_back(width);
    format(out, lines, line0, i, widths);
    widths.pop_back();
    line0 = i;
  }
  writeLines(out, lines, line0, line1, widths);
}

void TableWriter::writeLines(std::string& out, const std::vector<Line>& lines, std::size_t line0, std::size_t line1,
                             const std::vector<std::size_t>& widths) const {
  for (std::size_t i = line0; i < line1; ++i) {
    const Line& cells = lines[i];
    for (std::size_t j = 0; j < cells.size(); ++j) {
      out += cells[j];
      // Cannot underflow: widths[j] was measured over a block that includes this line.
      if (j < widths.size()) out.append(widths[j] - text::char_count(cells[j]), ' ');
    }
    if (i + 1 < lines.size()) out += '\n';
  }
}

}  // namespace harlune
