// A Redis connection that comes back: commands go over the current
// connection; when it breaks, they fail at once with RedisUnavailableKind
// (nobody waits on a Redis that is down) while the link reconnects in the
// background with a growing pause (100 ms doubling up to MaxBackoff). Each
// time a connection opens, OnConnected runs, so the owner can write back
// what Redis lost; the connection is live for commands from then on, so
// the callbacks use Run and Pipeline, and other commands may run meanwhile.
// Loop-thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "redis/redis_connection.hpp"

namespace harlune::redis {

struct LinkOptions {
  RedisOptions Server;
  std::chrono::milliseconds ConnectTimeout{2'000};
  std::chrono::milliseconds MaxBackoff{2'000};
  // Told each outcome of a connection attempt (an empty Error when it
  // opened), for the log; unset: nobody.
  std::function<void(const Error&)> OnAttempt;
};

class RedisLink {
 public:
  RedisLink(asio::any_io_executor executor, LinkOptions options);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  // Keeps a connection open until `ctx` ends or the link is destroyed;
  // returns then. One Keep at a time.
  asio::awaitable<void> Keep(Context ctx);
  // Runs each time a new connection opened (callbacks in the order given),
  // before Keep settles to watch it; Keep's context is passed on.
  void OnConnected(std::function<asio::awaitable<void>(Context)> fn);

  bool Up() const;
  asio::awaitable<Result<RedisReply>> Run(Context ctx, Command command);
  asio::awaitable<Result<std::vector<RedisReply>>> Pipeline(Context ctx, std::vector<Command> commands);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with a running Keep
};

}  // namespace harlune::redis
