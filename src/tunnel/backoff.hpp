// Reconnect delays: exponential growth with jitter, and the cancellable wait
// between connection attempts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "base/context.hpp"

namespace harlune::tunnel {

struct Backoff {
  std::chrono::nanoseconds Base{0};
  std::chrono::nanoseconds Max{0};
  // Uniform in [0, 1); absent counts as a constant 0.5.
  std::function<double()> Rand;
  int attempt = 0;  // delays handed out since the last Reset

  // The next delay: Base doubled once per earlier attempt (capped at Max),
  // then the upper half of that span picked by Rand, in whole nanoseconds.
  std::chrono::nanoseconds Next();
  void Reset() { attempt = 0; }

  // Base and Max unset: the client fills in NewBackoff().
  bool empty() const { return Base.count() == 0 && Max.count() == 0; }
};

// Base 1 s, Max 30 s, a uniform random source: the delays fall in
// [0.5 s, 1 s), [1 s, 2 s), ... up to [15 s, 30 s).
Backoff NewBackoff();

// Waits `d`: true when it passed, false when `ctx` ended first.
asio::awaitable<bool> sleepCtx(Context ctx, std::chrono::nanoseconds d);

}  // namespace harlune::tunnel
