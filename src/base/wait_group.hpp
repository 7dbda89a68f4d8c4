// A count of running tasks that a coroutine can wait to reach zero: the
// join of tasks spawned on the event loop. Loop-thread only, like Context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>

#include "base/context.hpp"

namespace harlune {

class WaitGroup {
 public:
  explicit WaitGroup(asio::any_io_executor executor);

  void add(std::size_t n = 1) { count_ += n; }
  // One task ended; wakes the waiters when none is left.
  void done();
  std::size_t count() const { return count_; }

  // Marks one task for as long as the returned object lives: hold it in the
  // task's coroutine frame so every way out counts.
  class Hold {
   public:
    explicit Hold(WaitGroup& group) : group_(&group) { group_->add(); }
    Hold(Hold&& other) noexcept : group_(std::exchange(other.group_, nullptr)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (group_) group_->done();
    }

   private:
    WaitGroup* group_;
  };
  [[nodiscard]] Hold hold() { return Hold(*this); }

  // True once the count is zero; false when `ctx` ended first.
  asio::awaitable<bool> wait(Context ctx);

 private:
  asio::steady_timer timer_;  // never expires; cancelled to wake the waiters
  std::size_t count_ = 0;
};

}  // namespace harlune
