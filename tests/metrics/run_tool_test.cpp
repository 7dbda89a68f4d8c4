#include "metrics/run_tool.hpp"

#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "tool_fixture.hpp"

namespace harlune::metrics {
namespace {

using namespace std::chrono_literals;
using test::FakeTools;

class RunTool : public ::testing::Test {
 protected:
  std::optional<std::string> run(std::string program, std::vector<std::string> args, ToolOptions options) {
    auto ctx = Context::root(io.get_executor());
    auto got = harlune::test::run_async(io, run_tool(ctx, std::move(program), std::move(args), std::move(options)), 30s);
    EXPECT_TRUE(got) << "run_tool did not finish";
    return got ? *got : std::nullopt;
  }

  asio::io_context io;
  FakeTools tools;
};

TEST_F(RunTool, CapturesStandardOutputOnlyAndPassesArgumentsAsGiven) {
  tools.script("tool", "printf '%s\\n' \"$@\" > '" + tools.dir().file("args") + "'\necho to-stderr >&2\necho out");
  auto out = run("tool", {"--a=b,c", "two words", ""}, tools.options());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "out\n");
  EXPECT_EQ(tools.dir().read("args"), "--a=b,c\ntwo words\n\n");
  EXPECT_TRUE(test::child_processes().empty()) << "the finished program was not reaped";
}

TEST_F(RunTool, FailsForMissingFailingOrUnrunnablePrograms) {
  tools.script("fails", "echo partial\nexit 3");
  tools.script("killed", "kill -9 $$");
  tools.raw("garbage", "this is not a program\n");  // executable bit, but exec refuses it
  for (const char* name : {"absent", "fails", "killed", "garbage"}) {
    EXPECT_FALSE(run(name, {}, tools.options())) << name;
    EXPECT_TRUE(test::child_processes().empty()) << name << ": a child was left behind";
  }
}

TEST_F(RunTool, KeepsOnlyTheFirstBytesOfLongOutputButReadsItAll) {
  // 3 MB through a 64 KiB pipe: the program finishes only if we keep reading.
  tools.script("chatty", "i=0\nwhile [ $i -lt 3000 ]; do printf '%01000d' 0; i=$((i+1)); done\necho");
  ToolOptions o = tools.options();
  o.maxOutput = 1500;
  auto out = run("chatty", {}, o);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::string(1500, '0'));
}

TEST_F(RunTool, KillsAndReapsAProgramThatOutlivesItsLimit) {
  // One hangs while its output is read, the other after closing its output,
  // while its exit is awaited.
  tools.script("hangs", "exec sleep 60");
  tools.script("hangs-silently", "exec >&-\nexec sleep 60");
  for (const char* name : {"hangs", "hangs-silently"}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(name, {}, tools.options(200ms))) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << name;
    EXPECT_TRUE(test::wait_no_children(io)) << name << ": the killed program is still there (running or a zombie)";
  }
}

TEST_F(RunTool, EndsWhenItsContextEnds) {
  tools.script("hangs", "exec sleep 60");
  auto ctx = Context::root(io.get_executor());
  auto task = [&]() -> asio::awaitable<std::optional<std::string>> {
    auto child = ctx.child();
    // Cancel once the program has had a moment to start; the run must end
    // right after, long before the generous limit.
    asio::co_spawn(io, [child]() -> asio::awaitable<void> {
      co_await child.sleep(50ms);
      child.cancel();
    }, asio::detached);
    co_return co_await run_tool(child, "hangs", {}, tools.options(60s));
  };
  auto got = harlune::test::run_async(io, task(), 20s);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(test::wait_no_children(io));
}

}  // namespace
}  // namespace harlune::metrics
