// Cancellation contexts. A Context is a cheap handle to shared state on the
// event loop: it ends once, with a cause (the first cause wins), and every
// wait taken under it ends with it. Children end with their parent; a child
// never ends its parent. Contexts belong to the loop thread: create, cancel
// and wait on them only from code running on the io_context.
//
// Coroutines take a Context by value: the handle keeps the state alive for as
// long as the coroutine runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/error.hpp"

namespace harlune {

namespace asio = boost::asio;

// The completion token that Context::run hands to an operation: results come
// back as a tuple (error codes are values) and the operation is bound to the
// context's cancellation.
using RunToken = asio::cancellation_slot_binder<asio::as_tuple_t<asio::use_awaitable_t<>>, asio::cancellation_slot>;

// The cause a context gets from cancel() when the caller names none.
Error context_canceled();
// The cause of a context whose deadline passed, when the caller names none.
Error deadline_exceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;  // shared state; defined in context.cpp

  // A new root context that ends only when cancelled.
  static Context root(asio::any_io_executor executor);

  Context child() const;
  // A child that ends with `cause` at `deadline` (a time-out kind by default).
  Context with_deadline(Clock::time_point deadline, Error cause = {}) const;
  Context with_timeout(Clock::duration timeout, Error cause = {}) const;

  // Ends this context and its children. The first cause wins; later calls do nothing.
  void cancel(Error cause = {}) const;
  bool done() const;
  // Why the context ended; empty while it runs.
  Error cause() const;
  asio::any_io_executor executor() const;

  // Registration of a callback for the end of the context. Dropping the
  // subscription unregisters the callback.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();
    void reset();

   private:
    friend class Context;
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
    // Set while a callback posted for an already ended context is pending;
    // cleared on reset so that the callback is skipped.
    std::shared_ptr<bool> posted_;
  };
  // `fn` runs once when the context ends, on the loop; at once (posted) if it
  // has ended already. Either way it does not run once the subscription is
  // dropped, so `fn` may point at what the subscription's owner owns.
  [[nodiscard]] Subscription on_done(std::function<void()> fn) const;

  // Sleeps for `d`. True when the time passed, false when the context ended first.
  asio::awaitable<bool> sleep(Clock::duration d) const;
  // Returns when the context ends.
  asio::awaitable<void> wait() const;

  // Runs one Asio operation so that it is cancelled when the context ends:
  //   auto [ec, n] = co_await ctx.run([&](auto tok) { return sock.async_read_some(buf, tok); });
  // An operation started on an ended context is cancelled right after it starts.
  template <class Initiate>
  auto run(Initiate initiate) const -> decltype(initiate(std::declval<RunToken>())) {
    // The cancellation is posted, so it may run after the operation has
    // completed and the object it ran on is gone: the slot's handler points
    // into that object. Once the operation is over the posted emit is
    // skipped and the handler dropped.
    struct Pending {
      std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
      std::shared_ptr<bool> live = std::make_shared<bool>(true);
      ~Pending() {
        *live = false;
        signal->slot().clear();
      }
    } pending;
    auto ex = executor();
    Subscription sub = on_done([signal = pending.signal, live = pending.live, ex] {
      asio::post(ex, [signal, live] {
        if (*live) signal->emit(asio::cancellation_type::terminal);
      });
    });
    co_return co_await initiate(
        asio::bind_cancellation_slot(pending.signal->slot(), asio::as_tuple(asio::use_awaitable)));
  }

 private:
  explicit Context(std::shared_ptr<State> state) : s_(std::move(state)) {}
  std::shared_ptr<State> s_;
};

// The root context of a command run: SIGINT or SIGTERM cancels it once;
// signals after the first are absorbed while this object lives. Destroying it
// releases the signal subscription.
class SignalContext {
 public:
  explicit SignalContext(asio::any_io_executor executor);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& context() const { return ctx_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Context ctx_;
};

// Kind payload of the cause set by a signal.
struct SignalKind {
  int signal = 0;
};

}  // namespace harlune
