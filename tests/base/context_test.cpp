#include "base/context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>

#include "support/async_test.hpp"

namespace harlune {
namespace {

using namespace std::chrono_literals;


TEST(Context, FirstCauseWinsAndReachesChildrenNotParents) {
  asio::io_context io;
  Context root = Context::root(io.get_executor());
  Context child = root.child();
  Context grandchild = child.child();
  Context sibling = root.child();

  Error first = Error::make("first");
  child.cancel(first);
  child.cancel(Error::make("second"));

  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(child.cause().is(first));
  EXPECT_TRUE(grandchild.cause().is(first));
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
  EXPECT_TRUE(root.cause().ok());

  root.cancel();
  EXPECT_TRUE(sibling.done());
  EXPECT_TRUE(is_canceled(sibling.cause()));
  EXPECT_TRUE(child.cause().is(first)) << "an ended child keeps its own cause";
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  asio::io_context io;
  Context root = Context::root(io.get_executor());
  root.cancel(Error::make("gone"));
  Context late = root.child();
  EXPECT_TRUE(late.done());
  EXPECT_EQ(late.cause().message(), "gone");
}

TEST(Context, DeadlineEndsWithTimeoutCause) {
  asio::io_context io;
  Context root = Context::root(io.get_executor());
  Context timed = root.with_timeout(5ms);
  Context custom = root.with_timeout(5ms, Error::make("hello_ack wait"));
  bool slept = true;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { slept = co_await timed.sleep(10s); }, asio::detached);
  test::run_until_idle(io);
  EXPECT_FALSE(slept);
  EXPECT_TRUE(timed.done());
  EXPECT_TRUE(is_timeout(timed.cause()));
  EXPECT_EQ(custom.cause().message(), "hello_ack wait");
  EXPECT_FALSE(root.done()) << "a deadline never ends the parent";
}

TEST(Context, ParentCancelStopsChildDeadlineTimer) {
  asio::io_context io;
  Context root = Context::root(io.get_executor());
  Context timed = root.with_timeout(1h);
  root.cancel();
  EXPECT_TRUE(timed.done());
  EXPECT_TRUE(is_canceled(timed.cause()));
  test::run_until_idle(io);  // would hang for an hour if the deadline timer were still armed
}

TEST(Context, CancelEndsPendingSleepAndRunOperation) {
  asio::io_context io;
  Context root = Context::root(io.get_executor());
  Context ctx = root.child();
  bool slept = true;
  boost::system::error_code timerResult;
  asio::steady_timer longTimer(io, 1h);

  asio::co_spawn(io, [&]() -> asio::awaitable<void> { slept = co_await ctx.sleep(1h); }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec] = co_await ctx.run([&](auto token) { return longTimer.async_wait(token); });
    timerResult = ec;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await Context::root(io.get_executor()).sleep(1ms);
    ctx.cancel();
  }, asio::detached);

  test::run_until_idle(io);
  EXPECT_FALSE(slept);
  EXPECT_EQ(timerResult, asio::error::operation_aborted);
}

TEST(Context, ACancellationThatArrivesAfterTheOperationFinishedIsNotDelivered) {
  // The operation completes, and its context ends, in the same turn: the
  // completion is queued before the cancellation. By the time the
  // cancellation runs, the operation and whatever it ran on may be gone, so
  // its cancellation handler must not be called.
  asio::io_context io;
  Context ctx = Context::root(io.get_executor());
  bool finished = false;
  bool cancelledAfterFinish = false;
  auto op = [&](auto token) {
    return asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [&](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([&](asio::cancellation_type) { cancelledAfterFinish = finished; });
          }
          asio::post(io, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
          ctx.cancel();
        },
        token);
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec] = co_await ctx.run(op);
    EXPECT_FALSE(ec);
    finished = true;
  }, asio::detached);
  test::run_until_idle(io);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(cancelledAfterFinish);
}

TEST(Context, OperationStartedOnEndedContextIsCancelled) {
  asio::io_context io;
  Context ctx = Context::root(io.get_executor());
  ctx.cancel();
  asio::steady_timer timer(io, 1h);
  boost::system::error_code result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec] = co_await ctx.run([&](auto token) { return timer.async_wait(token); });
    result = ec;
  }, asio::detached);
  test::run_until_idle(io);
  EXPECT_EQ(result, asio::error::operation_aborted);
}

TEST(Context, SleepCompletesWhenNotCancelled) {
  asio::io_context io;
  Context ctx = Context::root(io.get_executor());
  bool slept = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { slept = co_await ctx.sleep(1ms); }, asio::detached);
  test::run_until_idle(io);
  EXPECT_TRUE(slept);
}

TEST(Context, WaitReturnsWhenCancelled) {
  asio::io_context io;
  Context ctx = Context::root(io.get_executor());
  bool returned = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await ctx.wait();
    returned = true;
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(returned);
  ctx.cancel();
  test::run_until_idle(io);
  EXPECT_TRUE(returned);
}

TEST(Context, DroppedSubscriptionIsNotCalled) {
  asio::io_context io;
  Context ctx = Context::root(io.get_executor());
  int kept = 0, dropped = 0;
  auto keep = ctx.on_done([&] { ++kept; });
  { auto drop = ctx.on_done([&] { ++dropped; }); }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto after = ctx.on_done([&] { ++late; });
  test::run_until_idle(io);
  EXPECT_EQ(late, 1) << "subscribing to an ended context still runs the callback";

  // Dropped before the loop runs it: the posted callback is skipped, so it
  // may refer to things that are gone by then.
  int orphan = 0;
  { auto gone = ctx.on_done([&] { ++orphan; }); }
  auto moved = ctx.on_done([&] { ++orphan; });
  Context::Subscription target = std::move(moved);
  target.reset();
  test::run_until_idle(io);
  EXPECT_EQ(orphan, 0);
}

TEST(SignalContext, FirstSignalCancelsLaterOnesAbsorbed) {
  asio::io_context io;
  {
    SignalContext signals(io.get_executor());
    Context ctx = signals.context();
    bool finished = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      ::raise(SIGTERM);
      co_await ctx.wait();
      ::raise(SIGINT);  // must not kill the process while the subscription lives
      co_await Context::root(io.get_executor()).sleep(1ms);
      finished = true;
    }, asio::detached);
    // The armed signal wait keeps the loop busy, so run until the coroutine ends.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!finished && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(ctx.done());
    ASSERT_NE(ctx.cause().as<SignalKind>(), nullptr);
    EXPECT_EQ(ctx.cause().as<SignalKind>()->signal, SIGTERM);
  }
  io.restart();
  io.run_for(1s);
  EXPECT_TRUE(io.stopped()) << "the signal subscription left work on the loop";
}

// A signal the loop has already taken in, but whose handler has not run yet
// when the SignalContext ends, must not reach the destroyed signal set.
TEST(SignalContext, SignalQueuedAsItEndsIsDropped) {
  asio::io_context io;
  {
    SignalContext signals(io.get_executor());
    ::raise(SIGTERM);
    // One turn of the loop reads the signal from Asio's pipe, which queues the
    // wait's completion as the next handler; the SignalContext ends before it runs.
    io.run_one_for(1s);
    ASSERT_FALSE(signals.context().done()) << "the completion ran already; this test no longer sets up its case";
  }
  io.restart();
  io.run_for(1s);
  EXPECT_TRUE(io.stopped()) << "the signal subscription left work on the loop";
}

}  // namespace
}  // namespace harlune
