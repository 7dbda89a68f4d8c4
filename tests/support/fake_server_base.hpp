// Plumbing shared by the fake servers: a thread with its own io_context, a
// loopback acceptor, the server-side TLS context and a condition to wait on
// with a bounded time-out. Server connections use the client's net::Stream,
// which serves either role.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "net/stream.hpp"
#include "support/test_tls.hpp"

namespace harlune::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// The loop thread of a fake server, listening on a loopback port from
// construction. start() begins serving connections; stop() (or the
// destructor) ends the loop, joins the thread and destroys whatever was
// still running on it.
class ServerLoop {
 public:
  ServerLoop();
  ~ServerLoop();

  asio::io_context& io() { return *io_; }
  std::uint16_t port() const { return port_; }
  // The server TLS context for `identity` (the shared test identity when empty).
  std::shared_ptr<ssl::context> tls(const TestIdentity& identity);

  // Serves each connection the acceptor takes with `serve`, as its own
  // coroutine on the loop, and starts the loop thread.
  using ConnectionHandler = std::function<asio::awaitable<void>(tcp::socket)>;
  void start(ConnectionHandler serve);
  // Ends the loop and joins the thread; objects bound to the loop (sockets,
  // streams) may then be destroyed from the calling thread.
  void halt();
  // halt(), then destroys the acceptor and the loop with the coroutines
  // still suspended on it.
  void stop();

  // Runs `fn` on the loop thread; does nothing once the loop is gone.
  void post(std::function<void()> fn);

 private:
  asio::awaitable<void> accept_each(ConnectionHandler serve);

  std::optional<asio::io_context> io_;
  std::optional<tcp::acceptor> acceptor_;
  std::shared_ptr<ssl::context> tls_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A mutex with a condition variable; waits take a bounded time-out.
class Monitor {
 public:
  template <class Fn>
  auto locked(Fn fn) {
    std::lock_guard lock(mu_);
    return fn();
  }
  // Changes state under the lock and wakes every waiter.
  template <class Fn>
  void update(Fn fn) {
    {
      std::lock_guard lock(mu_);
      fn();
    }
    cv_.notify_all();
  }
  // True when `pred` held within `limit`.
  template <class Pred>
  bool wait_for(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }
  void notify() { cv_.notify_all(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace harlune::test
