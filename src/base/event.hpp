// A one-shot event for coroutines on the event loop: one side calls set(),
// any number of waiters resume. Waits end early when their Context ends, or
// when Asio cancels the coroutine that waits. Loop-thread only, like Context.
//
// Waiting costs no timer and no allocation beyond the coroutine's own: the
// event keeps a list of the waits pending, each living in its waiter's
// frame. Events are made for every message a connection writes, so they
// stay this cheap.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "base/context.hpp"

namespace harlune {

class Event {
 public:
  explicit Event(asio::any_io_executor executor);
  // Nothing may still wait on the event when it goes.
  ~Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Wakes every waiter; later waits return at once.
  void set();
  bool is_set() const { return set_; }
  // True once the event is set; false when `ctx` ended first (or the
  // waiting coroutine was cancelled through Asio).
  asio::awaitable<bool> wait(Context ctx);

  struct Waiter;

 private:
  void wake(Waiter& waiter);

  asio::any_io_executor executor_;
  bool set_ = false;
  std::vector<Waiter*> waiters_;
};

}  // namespace harlune
