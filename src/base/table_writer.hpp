// Aligned text columns, the layout of Go's text/tabwriter with minimum width
// 0, padding 2, space padding and no flags: cells end with '\t', lines with
// '\n'. A column is a run of consecutive lines that have a tab-terminated
// cell at that position; each of its cells is padded with spaces to the
// width of the run's widest cell (in characters) plus the padding. The text
// after a line's last tab is not part of a column and is never padded.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace harlune {

class TableWriter {
 public:
  explicit TableWriter(std::ostream& out, std::size_t padding = 2) : out_(out), padding_(padding) {}

  // Buffers text; nothing reaches the stream before flush().
  void write(std::string_view text) { pending_ += text; }
  // Lays out and writes everything buffered, then starts afresh.
  void flush();

 private:
  using Line = std::vector<std::string_view>;  // cells; the last one is the unterminated rest
  void format(std::string& out, const std::vector<Line>& lines, std::size_t line0, std::size_t line1,
              std::vector<std::size_t>& widths) const;
  void writeLines(std::string& out, const std::vector<Line>& lines, std::size_t line0, std::size_t line1,
                  const std::vector<std::size_t>& widths) const;

  std::ostream& out_;
  std::size_t padding_;
  std::string pending_;
};

}  // namespace harlune
