// An io_context run by a thread of its own, for tests whose code under test
// runs on an event loop while the test thread drives blocking fakes. Work
// posted with call() runs on the loop; its result comes back to the test.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

namespace harlune::test {

class LoopThread {
 public:
  LoopThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~LoopThread() { stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Ends the loop and joins the thread; what is still pending stays on the
  // io_context until it is destroyed.
  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Runs a coroutine on the loop and waits for its result, at most `limit`;
  // nullopt (and a test failure) when it did not finish in time.
  template <class T>
  std::optional<T> run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto result = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (result.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish within " << limit.count() << " ms";
      return std::nullopt;
    }
    return result.get();
  }

  // Runs `fn` on the loop and returns its result.
  template <class Fn>
  auto call(Fn fn) -> std::invoke_result_t<Fn> {
    using T = std::invoke_result_t<Fn>;
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::post(io_, [&] {
      if constexpr (std::is_void_v<T>) {
        fn();
        done.set_value();
      } else {
        done.set_value(fn());
      }
    });
    return result.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace harlune::test
