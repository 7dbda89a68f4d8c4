#include "base/event.hpp"

namespace harlune {

Event::Event(asio::any_io_executor executor) : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

void Event::set() {
  if (set_) return;
  set_ = true;
  timer_.cancel();
}

asio::awaitable<bool> Event::wait(Context ctx) {
  while (!set_ && !ctx.done()) {
    co_await ctx.run([&](auto token) { return timer_.async_wait(token); });
  }
  co_return set_;
}

}  // namespace harlune
