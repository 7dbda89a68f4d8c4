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

#include <chrono>
#include <exception>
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

// For awaitable<void>: true when it finished in time.
inline bool run_async(asio::io_context& io, asio::awaitable<void> task, std::chrono::milliseconds limit = kAsyncLimit) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  bool finished = detail::run_until(io, done, limit);
  if (error) std::rethrow_exception(error);
  if (!finished) ADD_FAILURE() << "coroutine did not finish within " << limit.count() << " ms";
  return finished;
}

// For awaitable<T>: the result, or nullopt when it did not finish in time.
template <class T>
  requires(!std::is_void_v<T>)
std::optional<T> run_async(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = kAsyncLimit) {
  bool done = false;
  std::exception_ptr error;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  bool finished = detail::run_until(io, done, limit);
  if (error) std::rethrow_exception(error);
  if (!finished) ADD_FAILURE() << "coroutine did not finish within " << limit.count() << " ms";
  return result;
}

}  // namespace harlune::test
