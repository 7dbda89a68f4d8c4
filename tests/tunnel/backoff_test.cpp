// Reconnect delays and the wait between attempts.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/async_test.hpp"
#include "tunnel/backoff.hpp"

namespace harlune::tunnel {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Takes a copy, so the caller's Backoff does not move on.
std::vector<nanoseconds> delays(Backoff b, int n) {
  std::vector<nanoseconds> out;
  for (int i = 0; i < n; ++i) out.push_back(b.Next());
  return out;
}

// A delay is half the current span plus a random part of the other half. The spans are 1, 2, 4, 8,
// 16, 30 and 30 s, so a random value of 0 gives 0.5 s up to 15 s, and the middle gives 0.75 s up
// to 22.5 s.
TEST(BackoffTest, DelaysGrowByDoublingUpToTheCap) {
  Backoff zero = NewBackoff();
  zero.Rand = [] { return 0.0; };
  EXPECT_EQ(delays(zero, 7), (std::vector<nanoseconds>{500ms, 1s, 2s, 4s, 8s, 15s, 15s}));

  Backoff half = NewBackoff();
  half.Rand = nullptr;  // absent: the middle of each span
  EXPECT_EQ(delays(half, 7), (std::vector<nanoseconds>{750ms, 1500ms, 3s, 6s, 12s, 22500ms, 22500ms}));
}

TEST(BackoffTest, JitterAndHalvingTruncateToWholeNanoseconds) {
  Backoff b;
  b.Base = nanoseconds(3);
  b.Max = 1s;
  b.Rand = [] { return 0.99; };
  // half = 3/2 = 1; 1 * 0.99 truncates to 0.
  EXPECT_EQ(b.Next(), nanoseconds(1));
  // 6 ns: half 3, 3 * 0.99 = 2.97 -> 2.
  EXPECT_EQ(b.Next(), nanoseconds(5));
}

TEST(BackoffTest, ResetStartsOver) {
  Backoff b = NewBackoff();
  b.Rand = [] { return 0.0; };
  b.Next();
  b.Next();
  b.Next();
  // Without the reset the fourth delay would be 4 s.
  b.Reset();
  EXPECT_EQ(b.Next(), 500ms);
}

TEST(BackoffTest, DefaultRandomDelaysStayInTheirSpans) {
  Backoff b = NewBackoff();
  for (int i = 0; i < 200; ++i) {
    b.Reset();
    nanoseconds first = b.Next();
    EXPECT_GE(first, 500ms);
    // The upper bound is exclusive because the random factor stays below 1.
    EXPECT_LT(first, 1s);
  }
  b.Reset();
  // Five steps use up the spans from 1 to 16 s, so the following delays all come from the 30 s
  // cap.
  for (int i = 0; i < 5; ++i) b.Next();
  for (int i = 0; i < 100; ++i) {
    nanoseconds late = b.Next();
    EXPECT_GE(late, 15s);
    EXPECT_LT(late, 30s);
  }
}

TEST(BackoffTest, SleepCtxEndsWithTheTimeOrTheContext) {
  boost::asio::io_context io;
  Context root = Context::root(io.get_executor());
  auto slept = test::run_async(io, sleepCtx(root, 1ms));
  ASSERT_TRUE(slept);
  EXPECT_TRUE(*slept);

  Context cancelled = root.child();
  cancelled.cancel();
  // Were the cancelled context ignored, this would wait an hour.
  auto woke = test::run_async(io, sleepCtx(cancelled, 1h));
  ASSERT_TRUE(woke);
  EXPECT_FALSE(*woke);
}

}  // namespace
}  // namespace harlune::tunnel
