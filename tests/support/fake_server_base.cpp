/*
 * Runs a fake server's connections as coroutines on a single thread. The listener is bound in the
 * constructor, so the port is known before start() launches the accept loop and the thread.
 * Shutdown goes in the opposite order: end the loop, join the thread, then destroy what was
 * suspended on it.
 */
#include "support/fake_server_base.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace harlune::test {

ServerLoop::ServerLoop() {
  io_.emplace(1);
  // Port 0 lets the system pick a free port, which is read back below.
  acceptor_.emplace(*io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor_->local_endpoint().port();
}

ServerLoop::~ServerLoop() { stop(); }

std::shared_ptr<ssl::context> ServerLoop::tls(const TestIdentity& given) {
  // The first call fixes the identity; later calls return the same context whatever they pass.
  if (!tls_) {
    const TestIdentity& identity = given.empty() ? test_server_identity() : given;
    tls_ = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls_->use_certificate_chain(asio::buffer(identity.certPem));
    tls_->use_private_key(asio::buffer(identity.keyPem), ssl::context::pem);
  }
  return tls_;
}

void ServerLoop::start(ConnectionHandler serve) {
  // Spawned before the thread starts, because run() returns at once when there is no work.
  asio::co_spawn(*io_, accept_each(std::move(serve)), asio::detached);
  thread_ = std::thread([this] { io_->run(); });
}

asio::awaitable<void> ServerLoop::accept_each(ConnectionHandler serve) {
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(*io_, serve(std::move(socket)), asio::detached);
  }
}

void ServerLoop::halt() {
  if (!io_) return;
  io_->stop();
  if (thread_.joinable()) thread_.join();
}

void ServerLoop::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (!io_) return;
  halt();
  // The acceptor first, then the loop: destroying the io_context destroys
  // the coroutines still suspended on it, with their sockets.
  acceptor_.reset();
  io_.reset();
}

void ServerLoop::post(std::function<void()> fn) {
  if (io_) asio::post(*io_, std::move(fn));
}

}  // namespace harlune::test
