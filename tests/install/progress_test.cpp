/*
 * Pins down the exact text and numbers that FormatBytes, Percent and Progress produce. The
 * Progress tests write into a string stream, and the constructor's flag chooses between plain
 * lines (false) and a bar redrawn in place (true). Update takes status, digest, total and
 * completed in that order, the total before the completed count. A Progress remembers what it
 * printed last, so the order of the Update calls in a test decides the expected text.
 */
#include "install/progress.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace harlune::install {
namespace {

constexpr std::int64_t KB = 1024;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const std::string kDigest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// GB is the largest unit: kMax is 2^63 - 1, which over 2^30 rounds to 8589934592.0 GB. A negative
// count is not scaled, so -3 MB stays -3145728 B.
TEST(FormatBytes, CountsInUnitsOf1024) {
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},           {1536 * KB, "1.5 MB"},
      {5 * KB * KB * KB, "5.0 GB"}, {-5, "-5 B"},      {-3 * KB * KB, "-3145728 B"}, {kMax, "8589934592.0 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
}

// A total of zero or less gives 0, and the result is clamped at both ends. For kMax / 100 * 3 out
// of kMax, the exact percentage is a hair under 3, so a strict integer floor would give 2; the
// expected 3 pins the rounding of the present arithmetic. Multiplying completed by 100 in 64 bits
// would overflow there.
TEST(Percent, StaysWithin0And100ForAnyNumbers) {
  struct Case {
    std::int64_t completed, total;
    int want;
  } cases[] = {
      {0, 100, 0},      {1, 3, 33},    {99, 100, 99},      {100, 100, 100}, {150, 100, 100},
      {-5, 100, 0},     {5, -100, 0},  {5, 0, 0},          {kMax, kMax, 100}, {kMax / 100 * 3, kMax, 3},
      {kMax - 1, 3, 100},
  };
  for (const Case& c : cases) EXPECT_EQ(Percent(c.completed, c.total), c.want) << c.completed << "/" << c.total;
}

TEST(Progress, PrintsAboutOneLinePer10PercentWithoutATerminal) {
  std::ostringstream out;
  Progress p(out, false);
  // The total is 1000 KB, so pct * 10 KB is exactly pct percent. 3 and 9 print nothing after 0,
  // while 10, 25 and 100 each get a line.
  for (int pct : {0, 3, 9, 10, 25, 100}) p.Update("pulling 0123456789ab", kDigest, 1000 * KB, pct * 10 * KB);
  // A new layer starts its own series at its first report.
  p.Update("pulling fedcba987654", "fedcba9876543210", 2 * KB, 1 * KB);
  p.Update("pulling fedcba987654", "fedcba9876543210", 2 * KB, 2 * KB);
  p.Update("pulling fedcba987654", "fedcba9876543210", 2 * KB, 2 * KB);  // 100 again: printed once
  p.Finish();
  EXPECT_EQ(out.str(),
            "  pulling 0123456789ab   0%  0 B / 1000.0 KB\n"
            "  pulling 0123456789ab  10%  100.0 KB / 1000.0 KB\n"
            "  pulling 0123456789ab  25%  250.0 KB / 1000.0 KB\n"
            "  pulling 0123456789ab 100%  1000.0 KB / 1000.0 KB\n"
            "  pulling fedcba987654  50%  1.0 KB / 2.0 KB\n"
            "  pulling fedcba987654 100%  2.0 KB / 2.0 KB\n");
}

TEST(Progress, PrintsEachStatusOncePerChange) {
  std::ostringstream out;
  Progress p(out, false);
  p.Update("pulling manifest", "", 0, 0);
  p.Update("pulling manifest", "", 0, 0);
  // A total of -1 marks a plain status just as 0 does, so the completed count of 5 is not shown.
  p.Update("verifying sha256 digest", "", -1, 5);
  p.Update("pulling manifest", "", 0, 0);
  EXPECT_EQ(out.str(), "  pulling manifest\n  verifying sha256 digest\n  pulling manifest\n");
}

TEST(Progress, DrawsABarThatRewritesOneLineOnATerminal) {
  std::ostringstream out;
  Progress p(out, true);
  p.Update("pulling manifest", "", 0, 0);
  p.Update("x", kDigest, 1 * KB, 512);
  // 1000 of 1024 is 97 percent after truncation, which fills 19 of the 20 cells, so the bar looks
  // full only at 100. The three spaces at the end cover leftovers of a longer earlier text, since
  // a carriage return does not clear the line.
  p.Update("x", kDigest, 1 * KB, 1000);
  EXPECT_EQ(out.str(),
            "  pulling manifest\n"
            "\r  pulling 0123456789ab  [##########----------]  50%  512 B / 1.0 KB   "
            "\r  pulling 0123456789ab  [###################-]  97%  1000 B / 1.0 KB   ");
  // A status ends the open bar line first.
  p.Update("verifying", "", 0, 0);
  EXPECT_TRUE(out.str().ends_with("1.0 KB   \n  verifying\n"));

  // More than the total shows 100 percent and ends the line.
  std::ostringstream full;
  Progress q(full, true);
  q.Update("x", "plain-digest", 100, 250);
  EXPECT_EQ(full.str(), "\r  pulling plain-digest  [####################] 100%  250 B / 100 B   \n");
  // The bar at 100 percent has already ended its line, so Finish must add nothing.
  q.Finish();
  EXPECT_EQ(full.str(), "\r  pulling plain-digest  [####################] 100%  250 B / 100 B   \n");
}

TEST(Progress, FinishEndsAnOpenBarLineOnce) {
  std::ostringstream out;
  Progress p(out, true);
  p.Update("x", "d", 10, 1);
  p.Finish();
  p.Finish();
  // The label is padded to the 20 characters of "pulling " plus a 12-character digest, then two
  // spaces: 9 + 13 = 22. This keeps the bars of different layers aligned.
  EXPECT_EQ(out.str(), "\r  pulling d" + std::string(13, ' ') + "[##------------------]  10%  1 B / 10 B   \n");
}

// The label drops a complete "sha256:" and keeps at most 12 characters, so "md5:0123456789abcdef"
// becomes "md5:01234567". The digest changes on every call, which is why four reports at 100
// percent all print.
TEST(Progress, LabelsLayersByTheStartOfTheirDigest) {
  std::ostringstream out;
  Progress p(out, false);
  p.Update("s", "sha256:abc", 10, 10);              // short digest
  p.Update("s", "md5:0123456789abcdef", 10, 10);    // other prefixes stay
  p.Update("s", "sha256", 10, 10);                  // not the whole prefix
  p.Update("a layer", "", 10, 10);                  // no digest: the status
  EXPECT_EQ(out.str(),
            "  pulling abc 100%  10 B / 10 B\n"
            "  pulling md5:01234567 100%  10 B / 10 B\n"
            "  pulling sha256 100%  10 B / 10 B\n"
            "  a layer 100%  10 B / 10 B\n");
}

// Raw escape sequences from a server could clear the screen or set the window title. A raw
// carriage return is not searched for, because the bar itself starts with one.
TEST(Progress, EscapesControlCharactersOfTheServersWords) {
  for (bool tty : {false, true}) {
    std::ostringstream out;
    Progress p(out, tty);
    p.Update("pulling \x1b[2Jmanifest\r", "", 0, 0);
    p.Update("x", "sha256:\x1b]0;t\x07", 10, 5);
    p.Finish();
    const std::string printed = out.str();
    EXPECT_NE(printed.find("pulling \\x1b[2Jmanifest\\x0d"), std::string::npos) << printed;
    EXPECT_NE(printed.find("pulling \\x1b]0;t\\x07"), std::string::npos) << printed;
    EXPECT_EQ(printed.find('\x1b'), std::string::npos) << printed;
    EXPECT_EQ(printed.find('\x07'), std::string::npos) << printed;
  }
}

// Signed overflow is undefined behaviour, so the calls use values at the ends of the 64-bit range,
// where a careless product or difference would leave it. The text itself is not pinned, just that
// some is printed.
TEST(Progress, SurvivesAbsurdNumbers) {
  for (bool tty : {false, true}) {
    std::ostringstream out;
    Progress p(out, tty);
    p.Update("x", kDigest, kMax, kMax - 1);
    p.Update("x", kDigest, kMax, -kMax);
    p.Update("x", kDigest, 1, kMax);
    p.Update("x", kDigest, std::numeric_limits<std::int64_t>::min(), 5);
    p.Finish();
    EXPECT_FALSE(out.str().empty());
  }
}

}  // namespace
}  // namespace harlune::install
