#include "base/event.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <vector>

#include "support/async_test.hpp"

namespace harlune {
namespace {

// Starts a wait on `event` under `ctx` that records its answer in `out`.
void startWait(asio::io_context& io, Event& event, Context ctx, std::optional<bool>& out) {
  asio::co_spawn(io, [&event, ctx, &out]() -> asio::awaitable<void> { out = co_await event.wait(ctx); },
                 asio::detached);
}

TEST(Event, SetWakesEveryWaiterAndLaterWaitsReturnAtOnce) {
  asio::io_context io;
  Context root = Context::root(io.get_executor());
  Event event(io.get_executor());
  std::vector<std::optional<bool>> answers(3);
  for (auto& answer : answers) startWait(io, event, root, answer);
  io.poll();
  for (const auto& answer : answers) EXPECT_FALSE(answer.has_value()) << "woke before set()";

  event.set();
  event.set();  // a second set changes nothing
  test::run_until_idle(io);
  for (const auto& answer : answers) EXPECT_EQ(answer, true);

  std::optional<bool> late;
  startWait(io, event, root, late);
  test::run_until_idle(io);
  EXPECT_EQ(late, true);
  EXPECT_TRUE(event.is_set());
}

TEST(Event, AnEndedContextWakesOnlyItsOwnWaiter) {
  asio::io_context io;
  Context root = Context::root(io.get_executor());
  Context doomed = root.child();
  Event event(io.get_executor());
  std::optional<bool> cancelled, kept;
  startWait(io, event, doomed, cancelled);
  startWait(io, event, root, kept);
  io.poll();

  doomed.cancel();
  io.poll();
  EXPECT_EQ(cancelled, false);
  EXPECT_FALSE(kept.has_value()) << "the other waiter must keep waiting";

  event.set();
  test::run_until_idle(io);
  EXPECT_EQ(kept, true);

  // A context that has already ended does not wait at all.
  Event unset(io.get_executor());
  std::optional<bool> again;
  startWait(io, unset, doomed, again);
  test::run_until_idle(io);
  EXPECT_EQ(again, false);
}

// A wait inside a coroutine that Asio cancels (as a parallel group cancels
// the losers) ends; cancelling again once it is over touches nothing of it,
// and setting the event later wakes nobody twice.
TEST(Event, AsioCancellationEndsTheWait) {
  asio::io_context io;
  Context root = Context::root(io.get_executor());
  Event event(io.get_executor());
  asio::cancellation_signal signal;
  std::optional<bool> answer;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        answer = co_await event.wait(root);
        finished = true;
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.poll();
  ASSERT_FALSE(answer.has_value());
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(answer, false);
  EXPECT_TRUE(finished);
  signal.emit(asio::cancellation_type::terminal);
  event.set();
  test::run_until_idle(io);
  EXPECT_EQ(answer, false);
}

}  // namespace
}  // namespace harlune
