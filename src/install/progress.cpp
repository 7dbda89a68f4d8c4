/*
 * Formats byte counts and percentages, and writes a download's advance to a stream. Update makes
 * the server's text fit for display, picks a label and goes one of three ways: a plain status line
 * when no total is known, a redrawn bar on a terminal, or spaced-out percentage lines elsewhere.
 * The label kept from the last line decides what counts as new, and an open bar is closed before a
 * plain line follows.
 */
#include "install/progress.hpp"

#include <cstdio>
#include <limits>
#include <ostream>

#include "base/char_count.hpp"
#include "base/terminal_text.hpp"

namespace harlune::install {

std::string FormatBytes(std::int64_t n) {
  char buf[64];
  const double v = static_cast<double>(n);
  if (n >= (std::int64_t{1} << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f GB", v / 1073741824.0);
  } else if (n >= (std::int64_t{1} << 20)) {
    std::snprintf(buf, sizeof buf, "%.1f MB", v / 1048576.0);
  } else if (n >= (std::int64_t{1} << 10)) {
    std::snprintf(buf, sizeof buf, "%.1f KB", v / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  }
  return buf;
}

int Percent(std::int64_t completed, std::int64_t total) {
  if (total <= 0 || completed <= 0) return 0;
  if (completed >= total) return 100;
  // completed * 100 would overflow above this; total is then large enough
  // for total / 100 to stand in.
  constexpr std::int64_t kSafe = std::numeric_limits<std::int64_t>::max() / 100;
  // The second form cannot divide by zero: it is reached only with completed above kSafe, and
  // total is larger still.
  const std::int64_t pct = completed <= kSafe ? completed * 100 / total : completed / (total / 100);
  return pct > 100 ? 100 : static_cast<int>(pct);
}

namespace {

constexpr std::string_view kDigestPrefix = "sha256:";
constexpr size_t kLabelBytes = 20;
constexpr int kBarCells = 20;

// `s` padded with blanks to `width` characters.
std::string padded(std::string_view s, size_t width) {
  std::string out(s);
  const size_t chars = text::char_count(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace

void Progress::finishLine() {
  if (!open) return;
  Out << "\n";
  open = false;
}

void Progress::Update(std::string_view rawStatus, std::string_view digest, std::int64_t total,
                      std::int64_t completed) {
  // The status and the digest are the server's words: control characters in
  // them must not reach the terminal.
  const std::string status = text::terminal_safe(rawStatus);
  std::string label = status;
  if (!digest.empty() && total > 0) {
    // With the prefix gone, the 20 bytes hold "pulling " and the first 12 bytes of the digest, so
    // layers can be told apart.
    if (digest.starts_with(kDigestPrefix)) digest.remove_prefix(kDigestPrefix.size());
    label = text::terminal_safe(("pulling " + std::string(digest)).substr(0, kLabelBytes));
  }

  if (total <= 0) {
    if (status == last) return;
    finishLine();
    Out << "  " << status << "\n";
    last = status;
    return;
  }

  const int pct = Percent(completed, total);
  char line[512];
  if (TTY) {
    // Each cell stands for 5 percent, so 47 gives 9 '#' and 11 '-'. Percent stays within 0 to 100,
    // which keeps both counts from going negative.
    const int filled = pct / 5;
    const std::string bar = std::string(filled, '#') + std::string(kBarCells - filled, '-');
    std::snprintf(line, sizeof line, "[%s] %3d%%  %s / %s   ", bar.c_str(), pct, FormatBytes(completed).c_str(),
                  FormatBytes(total).c_str());
    Out << "\r  " << padded(label, 21) << " " << line;
    open = true;
    if (pct == 100) {
      Out << "\n";
      open = false;
    }
    last = label;
    Out.flush();
    return;
  }

  if (label != last) {
    last = label;
    // Lets the first report of a new label through even at 0 percent, since 0 >= -10 + 10.
    lastPct = -10;
  }
  // After a line at 95 the next step would be 105, so reaching 100 needs its own test.
  if (pct >= lastPct + 10 || (pct == 100 && lastPct != 100)) {
    std::snprintf(line, sizeof line, " %3d%%  %s / %s\n", pct, FormatBytes(completed).c_str(),
                  FormatBytes(total).c_str());
    Out << "  " << label << line;
    lastPct = pct;
  }
}

}  // namespace harlune::install
