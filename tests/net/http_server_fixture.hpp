// Shared set-up of the HTTP server tests: a listener on an ephemeral loopback
// port serving every connection with a handler the test gives, and raw
// sockets for what real clients never do.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http_test_support.hpp"
#include "net/http_server.hpp"
#include "net/listener.hpp"

namespace harlune::net {

class HttpServerTest : public HttpTest {
 protected:
  ~HttpServerTest() override { stopServer(); }

  // Listens on an ephemeral loopback port and serves every connection with
  // `handler` until the test ends.
  void startServer(HttpHandler h, HttpServerOptions o = {}, ListenOptions l = {});
  // Ends the listener and waits until every connection has ended.
  void stopServer();

  std::string url(std::string_view path) const;

  // Connects a raw socket from the loopback address `from`, sends `request`
  // and reads until the server closes the connection (or `readLimit`
  // passes): everything that came back.
  struct Raw {
    std::string reply;
    bool closedByServer = false;
  };
  Raw raw(std::string request, Millis readLimit = Millis(5000), std::string from = "127.0.0.1");

  // A socket connected from the loopback address `from` that sends nothing
  // until the test does. The server may not have accepted it yet on return.
  std::shared_ptr<tcp::socket> connect_from(std::string from = "127.0.0.1");

  // Runs the loop until `done` holds, within the test limit; false when it
  // never did.
  bool wait_until(std::function<bool()> done);

  HttpHandler handler;
  HttpServerOptions options;
  std::unique_ptr<Listener> listener;
  Context serverCtx = root;
  bool serverDone = false;
};

// Opens a TCP socket bound to the loopback address `from` and connects it to
// `port` on 127.0.0.1. An error code when either fails.
asio::awaitable<boost::system::error_code> connect_loopback(tcp::socket& socket, const std::string& from,
                                                            std::uint16_t port);

}  // namespace harlune::net
