#include "metrics/system_stats.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace harlune::metrics {
namespace {

constexpr const char* kCPUInfoX86 = R"(processor	: 0
vendor_id	: GenuineIntel
cpu family	: 6
model		: 142
model name	: Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz
cpu MHz		: 1992.001

processor	: 1
vendor_id	: GenuineIntel
model name	: Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz
)";

constexpr const char* kCPUInfoMIPS = R"(system type		: MediaTek MT7621 ver:1 eco:3
machine			: Xiaomi Mi Router 4A Gigabit Edition
processor		: 0
cpu model		: MIPS 1004Kc V2.15
BogoMIPS		: 586.13
isa			: mips1 mips2 mips32r1 mips32r2

processor		: 1
cpu model		: MIPS 1004Kc V2.15
BogoMIPS		: 586.13
)";

constexpr const char* kCPUInfoOldARM = R"(Processor	: ARMv7 Processor rev 10 (v7l)
processor	: 0
BogoMIPS	: 790.52

processor	: 1
BogoMIPS	: 790.52

Features	: swp half thumb fastmult vfp edsp neon vfpv3 tls
CPU implementer	: 0x41
Hardware	: Freescale i.MX 6Quad/DualLite (Device Tree)
Revision	: 0000
)";

constexpr const char* kCPUInfoARMBoard = R"(processor	: 0
BogoMIPS	: 38.40
Features	: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae evtstrm crc32
CPU implementer	: 0x41

processor	: 1
BogoMIPS	: 38.40

processor	: 2
BogoMIPS	: 38.40

Hardware	: BCM2835
Revision	: a02082
Model		: Raspberry Pi 3 Model B Rev 1.2
)";

TEST(ParseCPUInfo, ModelAndCountOnEachPlatform) {
  struct Case {
    const char* name;
    const char* text;
    CPUInfo want;
  } cases[] = {
      {"x86", kCPUInfoX86, {"Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz", 2}},
      {"MIPS", kCPUInfoMIPS, {"MIPS 1004Kc V2.15", 2}},
      {"older ARM: Processor before Hardware", kCPUInfoOldARM, {"ARMv7 Processor rev 10 (v7l)", 2}},
      {"ARM board: Hardware", kCPUInfoARMBoard, {"BCM2835", 3}},
      {"no model at all", "processor\t: 0\nBogoMIPS\t: 50.00\n", {"", 1}},
      {"model name wins over an earlier Hardware", "Hardware\t: X\nprocessor\t: 0\nmodel name\t: Y\n", {"Y", 1}},
      {"empty", "", {"", 0}},
  };
  for (const auto& c : cases) {
    CPUInfo got = ParseCPUInfo(c.text);
    EXPECT_EQ(got.ModelName, c.want.ModelName) << c.name;
    EXPECT_EQ(got.LogicalCount, c.want.LogicalCount) << c.name;
  }
}

TEST(ParseProcStat, ReadsTheAggregateLine) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<CPUTimes> want;
  } cases[] = {
      {"modern: guest times not counted twice",
       "cpu  100 20 30 800 50 5 5 10 7 3\ncpu0 50 10 15 400 25 2 2 5 0 0\nintr 1 2 3\n", CPUTimes{170, 1020}},
      {"old kernel, four fields", "cpu 10 0 10 80\n", CPUTimes{20, 100}},
      {"per-CPU line first is not the aggregate", "cpu0 1 2 3 4\n", std::nullopt},
      {"too few fields", "cpu 1 2 3\n", std::nullopt},
      {"not a number", "cpu 1 2 x 4\n", std::nullopt},
      {"counters whose sum wraps", "cpu 18446744073709551615 1 0 0\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseProcStat(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->Busy, c.want->Busy) << c.name;
      EXPECT_EQ(got->Total, c.want->Total) << c.name;
    }
  }
}

TEST(BusyPercent, Table) {
  struct Case {
    CPUTimes before, after;
    double want;
  } cases[] = {
      {{0, 0}, {200, 1000}, 20},        // first reading: since the counters started
      {{200, 1000}, {400, 1300}, 200.0 / 3},
      {{200, 1000}, {200, 1100}, 0},    // nothing busy
      {{200, 1000}, {150, 900}, 0},     // counters went back (CPU taken offline)
      {{200, 1000}, {300, 1000}, 100},  // busy time but no total: treated as all busy
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(BusyPercent(c.before, c.after), c.want);
}

TEST(ParseLoadAvg, Table) {
  auto ok = ParseLoadAvg("0.456 1.00 2.999 2/345 6789\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::array<double, 3>{0.456, 1.0, 2.999}));
  EXPECT_FALSE(ParseLoadAvg("0.1 0.2\n"));
  EXPECT_FALSE(ParseLoadAvg("a b c"));
  // Numbers no load average can be: the metrics message cannot carry NaN.
  EXPECT_FALSE(ParseLoadAvg("nan 0 0"));
  EXPECT_FALSE(ParseLoadAvg("0 inf 0"));
  EXPECT_FALSE(ParseLoadAvg("0 0 -1"));
  EXPECT_FALSE(ParseLoadAvg(""));
}

TEST(ParseMemInfo, AvailableOrItsOldKernelStandIn) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<MemInfo> want;
  } cases[] = {
      {"MemAvailable", "MemTotal:       16318480 kB\nMemFree:          500000 kB\nMemAvailable:    8000000 kB\nBuffers: 1 kB\n",
       MemInfo{16318480ULL * 1024, 8000000ULL * 1024}},
      {"old kernel: free + buffers + cached",
       "MemTotal:         126000 kB\nMemFree:           20000 kB\nBuffers:            3000 kB\nCached:            40000 kB\n"
       "SwapCached:            0 kB\n",
       MemInfo{126000ULL * 1024, 63000ULL * 1024}},
      {"no MemTotal", "MemFree: 1 kB\n", std::nullopt},
      {"available above total is capped", "MemTotal: 10 kB\nMemAvailable: 20 kB\n", MemInfo{10240, 10240}},
      // Sizes whose byte counts do not fit 64 bits must not wrap around to small ones.
      {"total beyond 64 bits", "MemTotal: 18014398509481985 kB\n", std::nullopt},
      {"stand-in parts beyond 64 bits",
       "MemTotal: 100 kB\nMemFree: 18446744073709551615 kB\nCached: 18446744073709551615 kB\n",
       MemInfo{102400, 102400}},
  };
  for (const auto& c : cases) {
    auto got = ParseMemInfo(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->TotalBytes, c.want->TotalBytes) << c.name;
      EXPECT_EQ(got->AvailableBytes, c.want->AvailableBytes) << c.name;
    }
  }
}

TEST(SystemStats, ReadsFilesUnderItsRootAndFailsSilently) {
  test::TempDir root;
  root.write("cpuinfo", kCPUInfoMIPS);
  root.write("stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
  root.write("loadavg", "0.10 0.20 0.30 1/50 99\n");
  root.write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  SystemStats stats(root.path());

  auto cpu = stats.CPU();
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->ModelName, "MIPS 1004Kc V2.15");
  // The reader took its first reading when it was made: the first share
  // covers the time since then, not the 200 busy of 1000 since boot.
  root.write("stat", "cpu  150 0 150 750 150 0 0 0 0 0\n");
  auto first = stats.CPUPercent();
  ASSERT_TRUE(first);
  EXPECT_DOUBLE_EQ(*first, 50);  // 100 busy of 200 since the reader was made
  root.write("stat", "cpu  250 0 250 850 150 0 0 0 0 0\n");
  auto second = stats.CPUPercent();
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(*second, 200.0 / 3);  // only the time since the previous reading
  EXPECT_TRUE(stats.LoadAvg());
  ASSERT_TRUE(stats.Memory());
  EXPECT_EQ(stats.Memory()->AvailableBytes, 250u * 1024);

  // Without a reading at construction the first share falls back to the
  // counters' own start.
  test::TempDir late;
  SystemStats unreadableAtFirst(late.path());
  late.write("stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
  auto sinceBoot = unreadableAtFirst.CPUPercent();
  ASSERT_TRUE(sinceBoot);
  EXPECT_DOUBLE_EQ(*sinceBoot, 20);

  SystemStats missing(root.file("nowhere"));
  EXPECT_FALSE(missing.CPU());
  EXPECT_FALSE(missing.CPUPercent());
  EXPECT_FALSE(missing.LoadAvg());
  EXPECT_FALSE(missing.Memory());
}

TEST(SystemStats, CPUCountsAreAtLeastOne) {
  EXPECT_GE(SystemStats::UsableCPUs(), 1);
  EXPECT_GE(SystemStats::OnlineCPUs(), SystemStats::UsableCPUs());
}

}  // namespace
}  // namespace harlune::metrics
