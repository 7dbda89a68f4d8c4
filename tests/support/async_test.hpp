// Runs a coroutine to completion on an io_context within a bounded time, for
// tests of any subsystem:
//
//   asio::io_context io;
//   auto got = test::run_async(io, fetch(ctx));     // std::optional<T>
//   ASSERT_TRUE(got) << "timed out";
//
// When the limit passes the loop is stopped and the test fails; the
// unfinished coroutine is destroyed with the io_context. An exception thrown
// by the coroutine is rethrown to the test.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/context.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace harlune::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kAsyncLimit = 10s;

namespace detail {
// Runs `io` until `done` or the limit passes. True when done.
bool run_until(asio::io_context& io, const bool& done, std::chrono::milliseconds limit);
}  // namespace detail

// What a spawned coroutine left behind. Shared with its completion handler,
// which may still run after run_async gave up on it (a later run of the same
// loop finishes it), so it never writes to a frame that is gone.
template <class T>
struct Outcome {
  bool done = false;
  std::exception_ptr error;
  std::optional<T> result;
};

// For awaitable<void>: true when it finished in time.
inline bool run_async(asio::io_context& io, asio::awaitable<void> task, std::chrono::milliseconds limit = kAsyncLimit) {
  auto outcome = std::make_shared<Outcome<bool>>();
  asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr e) {
    outcome->error = e;
    outcome->done = true;
  });
  bool finished = detail::run_until(io, outcome->done, limit);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if (!finished) ADD_FAILURE() << "coroutine did not finish within " << limit.count() << " ms";
  return finished;
}

// For awaitable<T>: the result, or nullopt when it did not finish in time.
template <class T>
  requires(!std::is_void_v<T>)
std::optional<T> run_async(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = kAsyncLimit) {
  auto outcome = std::make_shared<Outcome<T>>();
  // The value is stored from inside the coroutine rather than handed to the
  // completion handler: g++ 12 sees a maybe-uninitialized value in the
  // handler's copy of some result types (std::expected with an Error).
  auto store = [](asio::awaitable<T> inner, std::shared_ptr<Outcome<T>> out) -> asio::awaitable<void> {
    out->result.emplace(co_await std::move(inner));
  };
  asio::co_spawn(io, store(std::move(task), outcome), [outcome](std::exception_ptr e) {
    outcome->error = e;
    if (e) outcome->result.reset();
    outcome->done = true;
  });
  bool finished = detail::run_until(io, outcome->done, limit);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if (!finished) ADD_FAILURE() << "coroutine did not finish within " << limit.count() << " ms";
  return std::move(outcome->result);
}

// Restarts `io` and runs it until it has no more work, within `limit`.
// False, and the test fails, when work is still pending then: a wait that
// never ended, a timer or socket left behind.
bool run_until_idle(asio::io_context& io, std::chrono::milliseconds limit = kAsyncLimit);

// Inside a test's coroutine: looks at `done` every `step` until it holds;
// false when `limit` passed first.
asio::awaitable<bool> poll_until(Context ctx, std::function<bool()> done, std::chrono::milliseconds limit,
                                 std::chrono::milliseconds step);

}  // namespace harlune::test
