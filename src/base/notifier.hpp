// Wakes one waiting loop when something it watches changed. The waiter
// checks its state, then waits; a change made while it runs elsewhere is
// seen at its next check, since everything runs on the one loop thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.hpp"

namespace harlune {

class Notifier {
 public:
  explicit Notifier(asio::any_io_executor executor)
      : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

  void notify() { timer_.cancel(); }

  // Returns after the next notify(), or when `ctx` ends (false).
  asio::awaitable<bool> wait(Context ctx) {
    co_await ctx.run([&](auto token) { return timer_.async_wait(token); });
    co_return !ctx.done();
  }

 private:
  asio::steady_timer timer_;  // never expires; cancelled to wake the waiter
};

}  // namespace harlune
