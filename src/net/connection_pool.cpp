#include "net/connection_pool.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace harlune::net {

namespace {

// A server closes idle keep-alive connections on its own schedule. Peeking
// without blocking tells a closed (or reset) connection from a quiet one
// before a request is written into it. A plain connection must be silent;
// a TLS one may hold records the server sent after the handshake (session
// tickets), which the next TLS read consumes.
bool looksAlive(Connection& conn) {
  auto& socket = conn.stream.socket();
  if (!socket.is_open()) return false;
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  return conn.stream.tls() != nullptr;
}

}  // namespace

ConnectionPool::ConnectionPool(asio::any_io_executor executor, Limits limits)
    : executor_(std::move(executor)), limits_(limits) {}

ConnectionPool::~ConnectionPool() { close_idle(); }

void ConnectionPool::closeConn(Connection& conn) {
  conn.idle = false;
  if (conn.idleTimer) conn.idleTimer->cancel();
  conn.stream.close();
}

std::shared_ptr<Connection> ConnectionPool::take(const std::string& key) {
  auto found = idle_.find(key);
  if (found == idle_.end()) return nullptr;
  auto& list = found->second;
  std::shared_ptr<Connection> got;
  while (!list.empty() && !got) {
    auto conn = std::move(list.back());
    list.pop_back();
    --idleTotal_;
    conn->idle = false;
    ++conn->idleRound;
    if (conn->idleTimer) conn->idleTimer->cancel();
    if (looksAlive(*conn)) {
      got = std::move(conn);
    } else {
      closeConn(*conn);
    }
  }
  if (list.empty()) idle_.erase(found);
  return got;
}

void ConnectionPool::put(std::shared_ptr<Connection> conn) {
  if (!conn->stream.is_open() || limits_.perHost <= 0 || limits_.total <= 0) {
    closeConn(*conn);
    return;
  }
  auto& list = idle_[conn->poolKey];
  if (list.size() >= static_cast<std::size_t>(limits_.perHost)) {
    // The host already has its share of idle connections: keep the newest.
    closeConn(*list.front());
    list.pop_front();
    --idleTotal_;
  }
  if (idleTotal_ >= static_cast<std::size_t>(limits_.total)) removeOldest();

  conn->idle = true;
  conn->reused = true;
  std::uint64_t round = ++conn->idleRound;
  // Between requests only the unread buffer space costs memory: give it back.
  conn->buffer.shrink_to_fit();
  if (limits_.idleTimeout.count() > 0) {
    if (!conn->idleTimer) conn->idleTimer.emplace(executor_);
    conn->idleTimer->expires_after(limits_.idleTimeout);
    std::weak_ptr<ConnectionPool> self = weak_from_this();
    std::weak_ptr<Connection> weakConn = conn;
    conn->idleTimer->async_wait([self, weakConn, round](const boost::system::error_code& ec) {
      if (ec) return;
      auto pool = self.lock();
      auto c = weakConn.lock();
      if (pool && c) pool->expire(c, round);
    });
  }
  list.push_back(std::move(conn));
  ++idleTotal_;
}

void ConnectionPool::expire(const std::shared_ptr<Connection>& conn, std::uint64_t round) {
  // A time-out queued before the connection was taken belongs to an idle
  // period that is over.
  if (!conn->idle || conn->idleRound != round) return;
  auto found = idle_.find(conn->poolKey);
  if (found == idle_.end()) return;
  auto& list = found->second;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == conn) {
      closeConn(**it);
      list.erase(it);
      --idleTotal_;
      break;
    }
  }
  if (list.empty()) idle_.erase(found);
}

void ConnectionPool::removeOldest() {
  // Oldest across hosts: the front of each list is its oldest; pick the one
  // that was put in first, told by the idle timers' expiry, or any front
  // when there are no timers.
  auto victim = idle_.end();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->second.empty()) continue;
    if (victim == idle_.end()) {
      victim = it;
      continue;
    }
    auto& a = it->second.front()->idleTimer;
    auto& b = victim->second.front()->idleTimer;
    if (a && b && a->expiry() < b->expiry()) victim = it;
  }
  if (victim == idle_.end()) return;
  closeConn(*victim->second.front());
  victim->second.pop_front();
  --idleTotal_;
  if (victim->second.empty()) idle_.erase(victim);
}

void ConnectionPool::close_idle() {
  for (auto& [key, list] : idle_) {
    for (auto& conn : list) closeConn(*conn);
  }
  idle_.clear();
  idleTotal_ = 0;
}

}  // namespace harlune::net
