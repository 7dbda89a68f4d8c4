// Change signals of the discovery manager. A subscription holds at most one
// pending signal: a scan that changes the list sets it without waiting, and
// further changes before the subscriber takes it are folded into it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <vector>

#include "base/context.hpp"

namespace harlune::discovery {

// One subscriber's slot: a pending flag and the timer its waiter sleeps on.
struct changeSignal {
  bool pending = false;
  asio::steady_timer* waiter = nullptr;  // set while a Wait is suspended

  // Sets the slot and wakes the waiter; never blocks.
  void post();
};

struct subscriberList {
  std::vector<std::shared_ptr<changeSignal>> signals;
};

// Returned by Manager::Subscribe. Unsubscribes when destroyed. One waiter at
// a time; it belongs to the event loop thread like the manager.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::shared_ptr<changeSignal> signal, std::weak_ptr<subscriberList> list);
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // Waits for a change signal and takes it: true when one arrived, false
  // when `ctx` ended first (a pending signal is then left in place).
  asio::awaitable<bool> Wait(Context ctx);
  // Takes a pending signal without waiting.
  bool TryTake();
  // Stops further signals; a pending one can still be taken.
  void Cancel();

 private:
  std::shared_ptr<changeSignal> signal_;
  std::weak_ptr<subscriberList> list_;
};

}  // namespace harlune::discovery
