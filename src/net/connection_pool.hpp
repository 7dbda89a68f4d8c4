// Idle keep-alive connections of one HttpClient, kept per scheme/host/port.
// A connection enters only after a response was read to its end; it leaves
// when taken for a request, when its idle time-out passes, when the limits
// push it out, or when the pool goes away. Loop-thread only.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "net/stream.hpp"

namespace harlune::net {

// One open connection to a server and the bytes read past the last response.
struct Connection {
  Connection(Stream s, std::string key) : stream(std::move(s)), poolKey(std::move(key)) {}

  Stream stream;
  boost::beast::flat_buffer buffer;
  std::string poolKey;
  bool reused = false;  // carried an earlier request

  // While idle in the pool: the timer that closes it, and a number that tells
  // a stale time-out (for an earlier idle period) from the current one.
  std::optional<asio::steady_timer> idleTimer;
  std::uint64_t idleRound = 0;
  bool idle = false;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  struct Limits {
    int perHost = 2;
    int total = 100;
    std::chrono::milliseconds idleTimeout{90'000};  // 0 = no time-out
  };

  ConnectionPool(asio::any_io_executor executor, Limits limits);
  ~ConnectionPool();  // closes every idle connection

  // The most recently used idle connection for `key` that still looks open
  // (the server may have closed it meanwhile), or null.
  std::shared_ptr<Connection> take(const std::string& key);
  // Keeps `conn` idle when the limits allow, otherwise closes it.
  void put(std::shared_ptr<Connection> conn);
  void close_idle();
  std::size_t idle_count() const { return idleTotal_; }

 private:
  void removeOldest();
  void expire(const std::shared_ptr<Connection>& conn, std::uint64_t round);
  static void closeConn(Connection& conn);

  asio::any_io_executor executor_;
  Limits limits_;
  // Per key, oldest first; the back is handed out first.
  std::map<std::string, std::deque<std::shared_ptr<Connection>>> idle_;
  std::size_t idleTotal_ = 0;
};

}  // namespace harlune::net
