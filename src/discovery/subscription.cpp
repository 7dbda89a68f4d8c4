/*
 * Posting a change sets a flag in a slot shared by the subscriber list and the subscription, and
 * cancels the timer a waiter sleeps on. Wait and TryTake clear that same flag, so several posts
 * before a take count as one. Nothing here locks, so all of it has to run on one thread.
 */
#include "discovery/subscription.hpp"

#include <algorithm>

namespace harlune::discovery {

void changeSignal::post() {
  pending = true;
  if (waiter) waiter->cancel();
}

Subscription::Subscription(std::shared_ptr<changeSignal> signal, std::weak_ptr<subscriberList> list)
    : signal_(std::move(signal)), list_(std::move(list)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Leaves the old list first; overwriting list_ before this would leave the old slot registered
    // there.
    Cancel();
    signal_ = std::move(other.signal_);
    list_ = std::move(other.list_);
  }
  return *this;
}

Subscription::~Subscription() { Cancel(); }

void Subscription::Cancel() {
  if (auto list = list_.lock()) {
    auto& signals = list->signals;
    auto it = std::find(signals.begin(), signals.end(), signal_);
    if (it != signals.end()) signals.erase(it);
  }
  list_.reset();
}

bool Subscription::TryTake() {
  if (!signal_ || !signal_->pending) return false;
  signal_->pending = false;
  return true;
}

asio::awaitable<bool> Subscription::Wait(Context ctx) {
  if (!signal_) co_return false;
  // Keeps the slot alive should the subscription go away while we sleep.
  std::shared_ptr<changeSignal> signal = signal_;
  if (!signal->pending && !ctx.done()) {
    asio::steady_timer timer(ctx.executor(), asio::steady_timer::time_point::max());
    signal->waiter = &timer;
    co_await ctx.run([&](auto token) { return timer.async_wait(token); });
    signal->waiter = nullptr;
  }
  // The flag, not the outcome of the sleep, tells a signal from an ended context.
  if (!signal->pending) co_return false;
  signal->pending = false;
  co_return true;
}

}  // namespace harlune::discovery
