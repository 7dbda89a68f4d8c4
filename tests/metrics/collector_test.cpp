/*
 * Checks what a Collector puts into its metrics samples and hardware descriptions. The fixture
 * writes a small imitation of /proc, points the collector's stats at it, and replaces the GPU
 * tools with scripts and the clock with a variable. Tests then change files, scripts or the clock
 * between calls to sample() and hardware(), which run the coroutines to their end on one loop. The
 * starting files must exist before SystemStats is made, because CPU use is measured from that
 * moment. Time for the GPU cache passes only when a test moves the clock.
 */
#include "metrics/collector.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "support/async_test.hpp"
#include "tool_fixture.hpp"

namespace harlune::metrics {
namespace {

using namespace std::chrono_literals;
using protocol::GPU;
using test::FakeTools;

constexpr const char* kNvidiaCSV = "NVIDIA GeForce RTX 3090, 35, 1024, 8192\nNVIDIA A2, [N/A], 0, 15360\n";
// Sizes are in bytes here, while nvidia-smi's are in MiB. The total comes before the used amount,
// the reverse of the order in which the GPU values below are written.
constexpr const char* kRocmCSV =
    "device,GPU use (%),VRAM Total Memory (B),VRAM Total Used Memory (B)\ncard0,12,17163091968,10854400\n";

TEST(Rounding, Table) {
  // 99.96 must carry over to 100. The double nearest 12.35 lies slightly below it, but multiplied
  // by ten it comes out as 123.5, which rounds to 124 and so gives 12.4.
  struct Case {
    double (*fn)(double);
    double in, want;
  } cases[] = {
      {round1, 12.345, 12.3}, {round1, 12.35, 12.4}, {round1, 0, 0},      {round1, 99.96, 100},
      {round2, 0.456, 0.46},  {round2, 1.0, 1},      {round2, 2.999, 3},  {round2, 0.004, 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.fn(c.in), c.want) << c.in;
}

class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() {
    proc.write("cpuinfo", "processor\t: 0\ncpu model\t: MIPS 74Kc V5.0\nprocessor\t: 1\ncpu model\t: MIPS 74Kc V5.0\n");
    // The baseline for the CPU figures: 1000 ticks in total, of which user 100 and system 100 are
    // busy, and idle 700 and I/O wait 100 are not.
    proc.write("stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
    proc.write("loadavg", "0.456 1.00 2.999 1/80 321\n");
    proc.write("meminfo", "MemTotal:  1000 kB\nMemFree:  100 kB\nMemAvailable:  250 kB\n");
    c->stats = SystemStats(proc.path());
    c->tools = tools.options();
    // The collector reads the fixture's variable at each call, so adding to clock moves its time
    // without any waiting.
    c->now = [this] { return clock; };
  }

  protocol::Metrics sample() {
    auto got = harlune::test::run_async(io, c->Sample(Context::root(io.get_executor())), 30s);
    EXPECT_TRUE(got);
    // An empty Metrics stands in when the run timed out; the expectation above has by then failed
    // the test.
    return got.value_or(protocol::Metrics{});
  }
  protocol::Hardware hardware() {
    auto got = harlune::test::run_async(io, c->Hardware(Context::root(io.get_executor())), 30s);
    EXPECT_TRUE(got);
    return got.value_or(protocol::Hardware{});
  }

  asio::io_context io;
  harlune::test::TempDir proc;
  FakeTools tools;
  std::shared_ptr<Collector> c = NewCollector();
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point(100h);
};

TEST_F(CollectorTest, SampleFillsEveryFieldFromItsSource) {
  // The rate counter has a clock of its own. With both on the same standing clock, recording and
  // sampling fall at one instant, and the result is exact.
  c->Rate->now = [this] { return clock; };
  c->Rate->Record(30);  // 30 tokens just now: 30 per second (span raised to 1 s)
  c->InFlight = [] { return 3; };
  c->Loaded = [] { return std::vector<std::string>{"llama3:8b", "qwen2:0.5b"}; };
  c->Health = [] { return std::string("draining"); };
  // CPU time passes after the collector's reader was made (at 100 busy of
  // 1000 since boot it would read 20%).
  proc.write("stat", "cpu  150 0 150 750 150 0 0 0 0 0\n");
  // TS is wall-clock time and doesn't follow the replaced steady clock, so it can only be checked
  // against readings taken before and after. All are cut to whole milliseconds, which keeps the
  // comparison valid within one millisecond.
  auto before = std::chrono::system_clock::now();
  auto m = sample();
  auto after = std::chrono::system_clock::now();

  EXPECT_EQ(m.Type, "metrics");
  auto ms = [](auto t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); };
  EXPECT_GE(m.TS, ms(before));
  EXPECT_LE(m.TS, ms(after));
  EXPECT_EQ(m.Health, "draining");
  // The total grew from 1000 to 1200 ticks and user plus system from 200 to 300, so 100 / 200 =
  // 50%. Counting the 50 extra ticks of I/O wait as busy would give 75%.
  EXPECT_DOUBLE_EQ(m.CPUPercent, 50);  // first reading: 100 busy of 200 since the reader was made
  EXPECT_EQ(m.LoadAvg, (std::vector<double>{0.46, 1, 3}));
  EXPECT_EQ(m.RAMTotalBytes, 1000u * 1024);
  // Used memory is the total minus MemAvailable: 1000 - 250 = 750 kB. Subtracting MemFree would
  // give 900.
  EXPECT_EQ(m.RAMUsedBytes, 750u * 1024);
  EXPECT_TRUE(m.GPUs.empty());  // no GPU tools on the PATH
  EXPECT_EQ(m.InFlight, 3);
  EXPECT_EQ(m.LoadedModels, (std::vector<std::string>{"llama3:8b", "qwen2:0.5b"}));
  EXPECT_DOUBLE_EQ(m.TokensPerSec, 30);

  // The next CPU share covers only the time since this reading.
  proc.write("stat", "cpu  250 0 250 850 150 0 0 0 0 0\n");
  // From the previous reading the total grows by 300 ticks (1200 to 1500) and the busy part by 200
  // (300 to 500): 66.67%, rounded to one decimal.
  EXPECT_DOUBLE_EQ(sample().CPUPercent, 66.7);
}

TEST_F(CollectorTest, SampleWithoutCallbacksUsesDefaults) {
  // The fixture sets none of the callbacks, so with Rate gone as well the collector has to supply
  // every one of these values itself.
  c->Rate = nullptr;
  auto m = sample();
  EXPECT_EQ(m.Health, "healthy");
  EXPECT_EQ(m.InFlight, 0);
  EXPECT_TRUE(m.LoadedModels.empty());
  EXPECT_EQ(m.TokensPerSec, 0);
}

TEST_F(CollectorTest, FailingReadersLeaveOnlyTheirOwnFieldsEmpty) {
  ::unlink(proc.file("meminfo").c_str());
  proc.write("stat", "cpu  150 0 150 750 150 0 0 0 0 0\n");
  auto m = sample();
  EXPECT_EQ(m.RAMUsedBytes, 0u);
  EXPECT_EQ(m.RAMTotalBytes, 0u);
  EXPECT_DOUBLE_EQ(m.CPUPercent, 50);
  EXPECT_EQ(m.LoadAvg.size(), 3u);

  ::unlink(proc.file("stat").c_str());
  ::unlink(proc.file("loadavg").c_str());
  m = sample();
  // With no stat file the share reads 0; the 50% of the previous sample isn't carried over.
  EXPECT_EQ(m.CPUPercent, 0);
  EXPECT_TRUE(m.LoadAvg.empty());
  EXPECT_EQ(m.Health, "healthy");
}

TEST_F(CollectorTest, HardwareDescribesTheMachine) {
  tools.script("nvidia-smi", FakeTools::prints(kNvidiaCSV));
  auto hw = hardware();
  // Counted from the two "processor" lines. The model comes from the "cpu model" key, which MIPS
  // kernels use where x86 has "model name".
  EXPECT_EQ(hw.CPUCores, 2);
  EXPECT_EQ(hw.CPUModel, "MIPS 74Kc V5.0");
  EXPECT_EQ(hw.RAMTotalBytes, 1000u * 1024);
  ASSERT_EQ(hw.GPUs.size(), 2u);
  EXPECT_EQ(hw.GPUs[0].Name, "NVIDIA GeForce RTX 3090");

  // Unreadable statistics: the process's own CPU count, nothing else.
  c->stats = SystemStats(proc.file("missing"));
  hw = hardware();
  // The count now depends on the machine running the test, so only a lower bound can be checked.
  EXPECT_GE(hw.CPUCores, 1);
  EXPECT_EQ(hw.CPUModel, "");
  EXPECT_EQ(hw.RAMTotalBytes, 0u);
}

TEST_F(CollectorTest, NvidiaFirstAndAmdOnlyWhenNvidiaCouldNotRun) {
  struct Case {
    const char* name;
    const char* nvidia;  // script body, or nullptr for no tool
    std::vector<GPU> want;
    // How often rocm-smi must have run. Exit status 0 counts as an answer even with no GPU listed,
    // so the second case expects 0 runs; a failing or absent nvidia-smi leads to 1.
    int rocmRuns;
  } cases[] = {
      {"NVIDIA answers", "echo 'A, 35, 1024, 8192'", {{"A", 35, 1ULL << 30, 8ULL << 30}}, 0},
      {"NVIDIA ran and listed nothing", "exit 0", {}, 0},
      {"NVIDIA fails", "exit 9", {{"card0", 12, 10854400, 17163091968ULL}}, 1},
      {"no NVIDIA tool", nullptr, {{"card0", 12, 10854400, 17163091968ULL}}, 1},
  };
  for (const auto& tc : cases) {
    // New tools and a new collector for each case, so that neither a cached reading nor a run
    // count carries over from the case before.
    FakeTools t;
    if (tc.nvidia) t.script("nvidia-smi", tc.nvidia);
    t.script("rocm-smi", FakeTools::prints(kRocmCSV));
    auto col = NewCollector();
    col->stats = SystemStats(proc.path());
    col->tools = t.options();
    auto got = harlune::test::run_async(io, col->Sample(Context::root(io.get_executor())), 30s);
    ASSERT_TRUE(got) << tc.name;
    EXPECT_EQ(got->GPUs, tc.want) << tc.name;
    EXPECT_EQ(t.runs("rocm-smi"), tc.rocmRuns) << tc.name;
  }
}

TEST_F(CollectorTest, GPUReadingIsCachedForFourSecondsEvenWhenEmpty) {
  tools.script("nvidia-smi", "exit 0");
  tools.script("rocm-smi", "exit 0");
  sample();
  EXPECT_EQ(tools.runs("nvidia-smi"), 1);
  clock += 1s;
  sample();
  // Now 3.999 s after the reading, the last millisecond at which the cached one is still used; at
  // exactly 4 s the tool runs again.
  clock += 2999ms;
  sample();
  EXPECT_EQ(tools.runs("nvidia-smi"), 1);
  clock += 1ms;  // 4 s after the reading
  sample();
  EXPECT_EQ(tools.runs("nvidia-smi"), 2);
  hardware();  // always reads afresh...
  EXPECT_EQ(tools.runs("nvidia-smi"), 3);
  sample();  // ...and refreshes the cache samples use
  EXPECT_EQ(tools.runs("nvidia-smi"), 3);
  // nvidia-smi succeeded each time, so its empty list was accepted as the answer and the other
  // tool was never needed.
  EXPECT_EQ(tools.runs("rocm-smi"), 0);
}

TEST_F(CollectorTest, AToolThatHangsIsKilledAndTheOtherTried) {
  tools.script("nvidia-smi", "exec sleep 60");
  tools.script("rocm-smi", FakeTools::prints(kRocmCSV));
  // Shortens the time limit for each tool to 200 ms, far below the script's 60 s sleep, so the
  // fallback to rocm-smi happens quickly.
  c->tools = tools.options(200ms);
  auto m = sample();
  ASSERT_EQ(m.GPUs.size(), 1u);
  EXPECT_EQ(m.GPUs[0].Name, "card0");
  EXPECT_TRUE(test::wait_no_children(io));
}

// A sample and a hardware reading at the same time share one tool run
// instead of starting two.
TEST_F(CollectorTest, ConcurrentReadingsAreSerialised) {
  std::string gate = tools.dir().file("gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The tool blocks until the test opens the gate.
  tools.script("nvidia-smi", "read line < '" + gate + "'\nprintf 'G, 1, 1, 1\\n'");
  auto ctx = Context::root(io.get_executor());
  auto both = [&]() -> asio::awaitable<std::pair<protocol::Metrics, protocol::Metrics>> {
    std::optional<protocol::Metrics> first;
    // The lambda refers to locals of the enclosing coroutine. They stay valid because that
    // coroutine doesn't return until first has been filled.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { first = co_await c->Sample(ctx); }, asio::detached);
    // Open the gate once the first run is under way; the second sample
    // starts while it still blocks.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      asio::steady_timer t(io);
      int fd = -1;
      // Opening a FIFO for writing with O_NONBLOCK fails as long as nobody has it open for
      // reading. Success therefore proves that the tool is running and waiting at the gate. A
      // blocking open would stop the loop that has to start the tool.
      while ((fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      (void)!::write(fd, "go\n", 3);
      ::close(fd);
    }, asio::detached);
    auto second = co_await c->Sample(ctx);
    asio::steady_timer t(io);
    while (!first) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return std::pair{*first, second};
  };
  auto got = harlune::test::run_async(io, both(), 30s);
  ASSERT_TRUE(got);
  // The clock stands still, so the reading made for one sample is still fresh when the other gets
  // its turn, and no second run is needed.
  EXPECT_EQ(tools.runs("nvidia-smi"), 1);
  ASSERT_EQ(got->first.GPUs.size(), 1u);
  EXPECT_EQ(got->first.GPUs, got->second.GPUs);
}

}  // namespace
}  // namespace harlune::metrics
