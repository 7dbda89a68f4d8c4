/*
 * Checks the parsers for process status and stat text on fixed samples, then reads the figures of
 * the running test process and looks for them in a metrics scrape. The parsers return nullopt when
 * a figure is absent or unreadable, so a caller can tell that from zero.
 */
#include "base/process_figures.hpp"

#include <gtest/gtest.h>

#include "base/prometheus_text.hpp"

namespace harlune::procfs {
namespace {

TEST(ProcessFigures, ReadsStatusLinesInBytes) {
  const std::string status =
      "Name:\tharlune\nVmPeak:\t  20000 kB\nVmHWM:\t    9000 kB\nVmRSS:\t    8192 kB\nThreads:\t1\n";
  // The kB figure is multiplied by 1024, so 8192 kB is 8388608 bytes.
  EXPECT_EQ(ParseStatusBytes(status, "VmRSS"), 8192u * 1024);
  EXPECT_EQ(ParseStatusBytes(status, "VmHWM"), 9000u * 1024);
  // A prefix of another field's name is not that field.
  EXPECT_EQ(ParseStatusBytes(status, "VmR"), std::nullopt);
  EXPECT_EQ(ParseStatusBytes(status, "VmSwap"), std::nullopt);
  EXPECT_EQ(ParseStatusBytes("VmRSS:\tlots kB\n", "VmRSS"), std::nullopt);
  // Past 4 GiB on a 32-bit machine, still exact.
  EXPECT_EQ(ParseStatusBytes("VmRSS:\t8388608 kB\n", "VmRSS"), std::uint64_t{8} << 30);
}

TEST(ProcessFigures, ReadsCPUTicksAfterTheCommandName) {
  // utime (14) = 250, stime (15) = 50; the name holds spaces and ")".
  const std::string stat = "1234 (a b) c) S 1 1234 1234 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 1 0 100 0 0\n";
  // Fields are counted from the last ")", as the name here contains one itself. The sum is 250 +
  // 50 = 300.
  EXPECT_EQ(ParseStatCPUTicks(stat), 300u);
  // cutime (16) = 7, cstime (17) = 3: what waited-for children took.
  const std::string parent = "1234 (socat) S 1 1234 1234 0 -1 4194560 100 0 0 0 250 50 7 3 20 0 1 0 100 0 0\n";
  EXPECT_EQ(ParseStatTicks(parent, 16, 17), 10u);
  // Both ends of the range are included: 250 + 50 + 7 + 3 = 310.
  EXPECT_EQ(ParseStatTicks(parent, 14, 17), 310u);
  // This line ends at field 16, so field 17 is missing and no partial sum is given.
  EXPECT_EQ(ParseStatTicks("1234 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13", 16, 17), std::nullopt);
  EXPECT_EQ(ParseStatCPUTicks("1234 (x) S 1 2 3"), std::nullopt);
  EXPECT_EQ(ParseStatCPUTicks("no parenthesis"), std::nullopt);
}

TEST(ProcessFigures, ThisProcessHasFiguresAndTheScrapeCarriesThem) {
  auto rss = ResidentBytes();
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 0u);
  auto fds = OpenDescriptors();
  ASSERT_TRUE(fds);
  EXPECT_GE(*fds, 3u);  // at least the standard streams
  EXPECT_TRUE(CPUSeconds());
  // The argument replaces the process directory, and one that does not exist yields no figure.
  EXPECT_EQ(ResidentBytes("/proc/no-such-process"), std::nullopt);

  prom::Writer w;
  AddProcessFigures(w);
  const std::string text = w.Text();
  for (const char* name : {"process_resident_memory_bytes", "process_cpu_seconds_total", "process_open_fds"}) {
    // The space after the name keeps a longer metric name with the same beginning from matching.
    EXPECT_NE(text.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace harlune::procfs
