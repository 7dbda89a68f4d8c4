#include "base/event.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

namespace harlune {

// One pending wait, in the waiting coroutine's frame.
struct Event::Waiter {
  std::optional<asio::any_completion_handler<void()>> resume;  // empty once woken
  asio::cancellation_slot slot;  // Asio's cancellation of the waiting coroutine, when bound
};

Event::Event(asio::any_io_executor executor) : executor_(std::move(executor)) {}

void Event::set() {
  if (set_) return;
  set_ = true;
  // Waking removes the waiter from the list: wake from a copy.
  const std::vector<Waiter*> waiting = std::move(waiters_);
  waiters_.clear();
  for (Waiter* waiter : waiting) wake(*waiter);
}

// Resumes the waiter from the loop, never from inside the caller of set()
// or of a cancellation, which may not expect the waiter to run first.
void Event::wake(Waiter& waiter) {
  std::erase(waiters_, &waiter);
  if (!waiter.resume) return;
  asio::post(executor_, [resume = std::move(*waiter.resume)]() mutable { std::move(resume)(); });
  waiter.resume.reset();
}

asio::awaitable<bool> Event::wait(Context ctx) {
  if (set_ || ctx.done()) co_return set_;
  Waiter waiter;
  auto ended = ctx.on_done([this, &waiter] { wake(waiter); });
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &waiter](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        waiter.resume.emplace(std::move(handler));
        waiters_.push_back(&waiter);
        if (slot.is_connected()) {
          waiter.slot = slot;
          slot.assign([this, &waiter](asio::cancellation_type) { wake(waiter); });
        }
      },
      asio::use_awaitable);
  // Not from inside the slot's own handler, which may be what woke us.
  if (waiter.slot.is_connected()) waiter.slot.clear();
  co_return set_;
}

}  // namespace harlune
