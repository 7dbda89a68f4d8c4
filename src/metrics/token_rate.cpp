#include "metrics/token_rate.hpp"

#include <algorithm>

namespace harlune::metrics {

TokenRate::TokenRate(Clock::duration window) : window(window) {}

void TokenRate::Record(std::int64_t n) {
  if (n < 1) return;
  auto at = now();
  std::lock_guard lock(mu);
  events.push_back({at, n});
}

double TokenRate::Rate() {
  auto t = now();
  std::lock_guard lock(mu);
  auto cutoff = t - window;
  // Events are in recording order, so the stale ones are all at the front.
  // One exactly at the cutoff still counts.
  while (!events.empty() && events.front().at < cutoff) events.pop_front();
  if (events.empty()) return 0;
  double sum = 0;
  for (const auto& e : events) sum += static_cast<double>(e.n);
  double span = std::chrono::duration<double>(t - events.front().at).count();
  double windowSeconds = std::chrono::duration<double>(window).count();
  span = std::min(std::max(span, 1.0), windowSeconds);
  return sum / span;
}

std::shared_ptr<TokenRate> NewTokenRate(TokenRate::Clock::duration window) {
  return std::make_shared<TokenRate>(window);
}

}  // namespace harlune::metrics
