// A one-shot event for coroutines on the event loop: one side calls set(),
// any number of waiters resume. Waits end early when their Context ends.
// Loop-thread only, like Context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.hpp"

namespace harlune {

class Event {
 public:
  explicit Event(asio::any_io_executor executor);

  // Wakes every waiter; later waits return at once.
  void set();
  bool is_set() const { return set_; }

  // True once the event is set; false when `ctx` ended first.
  asio::awaitable<bool> wait(Context ctx);

 private:
  asio::steady_timer timer_;  // never expires; cancelled to wake the waiters
  bool set_ = false;
};

}  // namespace harlune
