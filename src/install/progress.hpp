// Download progress of a model pull: a bar that rewrites one line on a
// terminal, or a line about every 10 percent per layer in a log.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace harlune::install {

// A byte count in units of 1024: "1023 B", "1.0 KB", "1.5 MB", "5.0 GB".
std::string FormatBytes(std::int64_t n);

class Progress {
 public:
  Progress(std::ostream& out, bool tty) : Out(out), TTY(tty) {}

  // Prints what one line of the pull stream calls for: a plain status once
  // per change, or the progress of the layer `digest`.
  void Update(std::string_view status, std::string_view digest, std::int64_t total, std::int64_t completed);
  // Ends a bar line that is still open, so the next message starts afresh.
  void Finish() { finishLine(); }

 private:
  void finishLine();

  std::ostream& Out;
  bool TTY;
  std::string last;  // label of the last line printed (the status for plain lines)
  int lastPct = 0;   // percentage of the last line printed without a terminal
  bool open = false;  // a bar line is on the screen without its line break
};

// completed * 100 / total, truncated, within 0 to 100, for any values.
int Percent(std::int64_t completed, std::int64_t total);

}  // namespace harlune::install
