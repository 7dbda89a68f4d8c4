/*
 * Joins tasks through a timer used as a signal: waiters recheck the count and context after each
 * wake, so tasks added since keep them waiting.
 */
#include "base/wait_group.hpp"

namespace harlune {

WaitGroup::WaitGroup(asio::any_io_executor executor)
    : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

void WaitGroup::done() {
  if (count_ > 0 && --count_ == 0) timer_.cancel();
}

asio::awaitable<bool> WaitGroup::wait(Context ctx) {
  while (count_ > 0 && !ctx.done()) {
    co_await ctx.run([&](auto token) { return timer_.async_wait(token); });
  }
  co_return count_ == 0;
}

}  // namespace harlune
