// What the Redis tests share: a loop with a root context and a real
// redis-server, options that point at it, coroutines started side by side
// whose outcome is kept, and a check that nothing was left on the loop.
#pragma once

#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/event.hpp"
#include "redis/redis_connection.hpp"
#include "support/async_test.hpp"
#include "support/redis_server.hpp"

namespace harlune::redis::redis_test {

using namespace std::chrono_literals;

inline RedisOptions options_of(const std::string& url) {
  auto parsed = ParseRedisURL(url);
  EXPECT_TRUE(parsed) << parsed.error().message();
  return parsed.value_or(RedisOptions{});
}

// A coroutine running on its own; `finished` is set when it ended.
template <class T>
struct Started {
  explicit Started(asio::any_io_executor ex) : finished(std::move(ex)) {}
  Event finished;
  std::optional<T> result;
};

template <class T>
std::shared_ptr<Started<T>> start(asio::any_io_executor ex, asio::awaitable<T> task) {
  auto started = std::make_shared<Started<T>>(ex);
  asio::co_spawn(ex, std::move(task), [started](std::exception_ptr e, T value) {
    if (!e) started->result.emplace(std::move(value));
    started->finished.set();
  });
  return started;
}

inline std::shared_ptr<Started<bool>> start(asio::any_io_executor ex, asio::awaitable<void> task) {
  auto started = std::make_shared<Started<bool>>(ex);
  asio::co_spawn(ex, std::move(task), [started](std::exception_ptr e) {
    started->result = !e;
    started->finished.set();
  });
  return started;
}

// Lets every handler queued so far run before the caller goes on.
inline asio::awaitable<void> yield_to_loop() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start()); }

  asio::any_io_executor executor() { return io.get_executor(); }

  // A connection to `url`; null (and a test failure) when it did not open.
  asio::awaitable<std::shared_ptr<RedisConnection>> connect(std::string url) {
    RedisOptions options = options_of(url);
    auto opened = co_await RedisConnection::Open(root, options, 5s);
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) co_return nullptr;
    co_return *opened;
  }

  // True when the loop runs out of work: every reader, writer and timer of
  // the connections ended with them.
  bool drains() {
    io.restart();
    io.run_for(10s);
    return io.stopped();
  }

  asio::io_context io;
  Context root = Context::root(io.get_executor());
  test::RedisServer server;
};

}  // namespace harlune::redis::redis_test
