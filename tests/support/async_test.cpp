#include "support/async_test.hpp"

namespace harlune::test::detail {

bool run_until(asio::io_context& io, const bool& done, std::chrono::milliseconds limit) {
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // run_one_until returns 0 both when the deadline passed and when the
    // loop ran out of work; in the second case nothing can finish any more.
    if (io.run_one_until(deadline) == 0) {
      if (io.stopped() && !done) break;
    }
  }
  if (!done) io.stop();
  return done;
}

}  // namespace harlune::test::detail

namespace harlune::test {

bool run_until_idle(asio::io_context& io, std::chrono::milliseconds limit) {
  io.restart();
  io.run_for(limit);
  if (!io.stopped()) ADD_FAILURE() << "the loop still had pending work after " << limit.count() << " ms";
  return io.stopped();
}

asio::awaitable<bool> poll_until(Context ctx, std::function<bool()> done, std::chrono::milliseconds limit,
                                 std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await ctx.sleep(step);
  }
  co_return true;
}

}  // namespace harlune::test
