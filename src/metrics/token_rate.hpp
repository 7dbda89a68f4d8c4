// The tokens-per-second meter: a sliding window over the token counts of
// finished requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace harlune::metrics {

class TokenRate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TokenRate(Clock::duration window);

  // Notes that a request produced `n` tokens now; n < 1 is ignored.
  // Safe to call from any thread.
  void Record(std::int64_t n);

  // Tokens per second over the window: the tokens of the events in the
  // window divided by the time since the oldest of them, that span taken as
  // at least 1 second and at most the window. 0 without events. Drops the
  // events that fell out of the window.
  double Rate();

  // The clock; replaceable so tests can move time by hand. Set it before
  // the meter is shared.
  std::function<Clock::time_point()> now = Clock::now;

 private:
  struct tokEvent {
    Clock::time_point at;
    std::int64_t n;
  };
  std::mutex mu;
  Clock::duration window;
  std::deque<tokEvent> events;  // in recording order
};

// A meter with the given window and the real clock.
std::shared_ptr<TokenRate> NewTokenRate(TokenRate::Clock::duration window);

// The window the agent uses.
inline constexpr std::chrono::seconds kTokenRateWindow{30};

}  // namespace harlune::metrics
