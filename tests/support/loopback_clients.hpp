// Clients of a loopback server that the program's HTTP client cannot play:
// connections from a chosen source address of 127.0.0.0/8 (the server sees
// many different callers), connections that never send a byte, and a caller
// that sends its request and then reads nothing with a tiny receive buffer.
// Every address is on loopback; every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "net/http_client.hpp"

namespace harlune::test {

// "127.0.0.<n>" for n in [1, 254].
std::string loopback_address(int n);

// A blocking connection from `source` (port chosen by the system) to
// 127.0.0.1:`port`; with `receiveBuffer` > 0 the socket's receive buffer is
// set that small before connecting, so a peer writing to it is held back at
// once. Returns the descriptor, or -1 with errno set.
int connect_from(const std::string& source, std::uint16_t port, int receiveBuffer = 0);

// Writes all of `data` to a blocking descriptor; false on an error.
bool send_all(int fd, std::string_view data);

// Reads `fd` until the peer closes it (end of stream or reset) or `limit`
// passes; `closed` tells which.
struct Drained {
  std::string bytes;
  bool closed = false;
};
Drained drain_until_closed(int fd, std::chrono::milliseconds limit);

// One HTTP/1.1 exchange from `source` to 127.0.0.1:`port`: `request` is the
// whole request as it goes on the wire; the answer is read whole (at most 1 MiB).
struct RawAnswer {
  int status = 0;
  net::HeaderList headers;
  std::string body;
  Error error;  // connecting, writing or reading failed
  std::string header(std::string_view name) const;
};
asio::awaitable<RawAnswer> exchange_from(Context ctx, std::string source, std::uint16_t port, std::string request);

// Connections that never send anything, spread over source addresses so
// that no single address holds many of them.
class IdleConnections {
 public:
  // Opens `count` connections to 127.0.0.1:`port`, `perAddress` from each
  // address from 127.0.0.2 on. Stops at the first that fails (see error()).
  IdleConnections(std::uint16_t port, std::size_t count, std::size_t perAddress);
  ~IdleConnections();  // closes what is still open
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  std::size_t opened() const { return fds_.size(); }
  const std::string& error() const { return error_; }
  // Waits until the server has closed every one of them; fails with how
  // many are still open when `limit` passes.
  ::testing::AssertionResult wait_all_closed(std::chrono::milliseconds limit);

 private:
  std::vector<int> fds_;
  std::string error_;
};

}  // namespace harlune::test
