#include "metrics/gpu.hpp"

#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "tool_fixture.hpp"

namespace harlune::metrics {
namespace {

using namespace std::chrono_literals;
using test::FakeTools;

class GPUTools : public ::testing::Test {
 protected:
  GPUReading read(asio::awaitable<GPUReading> (*reader)(Context, ToolOptions), ToolOptions options) {
    auto got = harlune::test::run_async(io, reader(Context::root(io.get_executor()), std::move(options)), 30s);
    EXPECT_TRUE(got);
    return got.value_or(GPUReading{});
  }
  // A tool body that saves its arguments, one per line, then runs `rest`.
  std::string saving_args(const char* tool, std::string rest) const {
    return "printf '%s\\n' \"$@\" > '" + tools.dir().file(std::string(tool) + ".args") + "'\n" + rest;
  }

  asio::io_context io;
  FakeTools tools;
};

TEST_F(GPUTools, RunEachToolWithItsExactArguments) {
  tools.script("nvidia-smi", saving_args("nvidia-smi", FakeTools::prints("A, 35, 1024, 8192\n")));
  tools.script("rocm-smi", saving_args("rocm-smi", FakeTools::prints("device,GPU use (%)\ncard0,5\n")));

  auto nv = read(nvidia, tools.options());
  EXPECT_TRUE(nv.Ran);
  EXPECT_EQ(nv.GPUs, (std::vector<protocol::GPU>{{"A", 35, 1ULL << 30, 8ULL << 30}}));
  EXPECT_EQ(tools.dir().read("nvidia-smi.args"),
            "--query-gpu=name,utilization.gpu,memory.used,memory.total\n--format=csv,noheader,nounits\n");

  auto amd = read(rocm, tools.options());
  EXPECT_TRUE(amd.Ran);
  EXPECT_EQ(amd.GPUs, (std::vector<protocol::GPU>{{"card0", 5, 0, 0}}));
  EXPECT_EQ(tools.dir().read("rocm-smi.args"), "--showuse\n--showmeminfo\nvram\n--csv\n");
}

TEST_F(GPUTools, RanTellsWhetherTheToolSucceededNotWhetherItFoundGPUs) {
  struct Case {
    const char* name;
    const char* body;  // nullptr: no tool installed
    bool ran;
  } cases[] = {
      {"prints nothing", "exit 0", true},
      {"prints no GPU lines", "echo 'No devices were found'", true},
      {"fails", "echo 'A, 1, 1, 1'\nexit 1", false},
      {"missing", nullptr, false},
  };
  for (const auto& c : cases) {
    FakeTools t;
    if (c.body) t.script("nvidia-smi", c.body);
    auto got = read(nvidia, t.options());
    EXPECT_EQ(got.Ran, c.ran) << c.name;
    EXPECT_TRUE(got.GPUs.empty()) << c.name;
  }
}

TEST_F(GPUTools, AHungToolCountsAsNotRun) {
  tools.script("rocm-smi", "exec sleep 60");
  auto got = read(rocm, tools.options(200ms));
  EXPECT_FALSE(got.Ran);
  EXPECT_TRUE(got.GPUs.empty());
  EXPECT_TRUE(test::wait_no_children(io));
}

}  // namespace
}  // namespace harlune::metrics
