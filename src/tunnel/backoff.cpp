#include "tunnel/backoff.hpp"

#include <cstdint>
#include <memory>
#include <random>

#include "base/secure_random.hpp"

namespace harlune::tunnel {

using namespace std::chrono_literals;

std::chrono::nanoseconds Backoff::Next() {
  std::chrono::nanoseconds d = Base;
  for (int i = 0; i < attempt && d < Max; ++i) d *= 2;
  if (d > Max) d = Max;
  ++attempt;
  const double r = Rand ? Rand() : 0.5;
  const std::chrono::nanoseconds half = d / 2;
  // The jitter is truncated toward zero, like the integer halving above.
  const auto jitter = static_cast<std::int64_t>(static_cast<double>(half.count()) * r);
  return half + std::chrono::nanoseconds(jitter);
}

Backoff NewBackoff() {
  Backoff b;
  b.Base = 1s;
  b.Max = 30s;
  // Jitter only spreads reconnects of many agents apart; it needs no
  // cryptographic strength, just a seed that differs between machines.
  unsigned char bytes[8] = {};
  std::uint64_t seed = 0;
  if (secure_random(bytes, sizeof bytes)) {
    seed = static_cast<std::uint64_t>(std::random_device{}());
  } else {
    for (unsigned char byte : bytes) seed = (seed << 8) | byte;
  }
  auto engine = std::make_shared<std::mt19937_64>(seed);
  // The top 53 bits as a fraction: exactly uniform in [0, 1), never 1.
  b.Rand = [engine] { return static_cast<double>((*engine)() >> 11) * 0x1.0p-53; };
  return b;
}

asio::awaitable<bool> sleepCtx(Context ctx, std::chrono::nanoseconds d) {
  co_return co_await ctx.sleep(std::chrono::duration_cast<Context::Clock::duration>(d));
}

}  // namespace harlune::tunnel
