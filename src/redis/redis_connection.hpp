// One connection to Redis on the event loop: hiredis formats the commands
// and parses the replies, this class does the I/O through net::Stream (plain
// TCP or TLS). Commands from any number of coroutines are pipelined: each is
// written as it comes and its reply is matched in order. A command whose
// context ends stops waiting at once; its reply is still read and dropped,
// so the order holds. Any I/O error or protocol error breaks the connection:
// every waiting command fails with RedisUnavailableKind and so does every
// later one; the owner opens a new connection (see RedisLink). Commands that
// change how the server answers (SUBSCRIBE, MONITOR, CLIENT REPLY) are for a
// Subscriber, never for Run. Destroying the connection closes it; its
// reader and writer coroutines end with it. Loop-thread only.
//
// A Subscriber is a connection in subscribe mode: it only receives the
// messages of its channels.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "redis/redis_reply.hpp"
#include "redis/redis_url.hpp"

namespace harlune::redis {

using Command = std::vector<std::string>;

class RedisConnection {
 public:
  // Connects (TCP, TLS), then AUTH and SELECT when the options ask for them.
  // `timeout` bounds the whole opening (0: no limit). Fails with `ctx`'s
  // cause when it ends first, otherwise with RedisUnavailableKind
  // ("redis <host:port>: <why>"; a refused AUTH never shows the password).
  static asio::awaitable<Result<std::shared_ptr<RedisConnection>>> Open(Context ctx, RedisOptions options,
                                                                         std::chrono::milliseconds timeout);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // One command. An error reply comes back as an Error of RedisErrorKind.
  asio::awaitable<Result<RedisReply>> Run(Context ctx, Command command);
  // Several commands in one write, their replies in order (error replies
  // among them stay replies: the caller looks at each).
  asio::awaitable<Result<std::vector<RedisReply>>> Pipeline(Context ctx, std::vector<Command> commands);

  bool Broken() const;
  // Breaks the connection at once: what waits fails.
  void Close();
  // Returns once the connection broke, with why (RedisUnavailableKind), or
  // an empty Error when `ctx` ended first.
  asio::awaitable<Error> WaitBroken(Context ctx);

  struct Impl;

 private:
  explicit RedisConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

struct PubSubMessage {
  std::string Channel;
  std::string Payload;
};

class Subscriber {
 public:
  // Opens a connection and subscribes to `channels`; returns once Redis
  // confirmed every subscription.
  static asio::awaitable<Result<std::unique_ptr<Subscriber>>> Open(Context ctx, RedisOptions options,
                                                                   std::vector<std::string> channels,
                                                                   std::chrono::milliseconds timeout);
  ~Subscriber();
  // The next message; one caller at a time. Fails with RedisUnavailableKind
  // once the connection is lost (messages published meanwhile, and those
  // read but not yet taken, are gone: the owner resynchronises).
  asio::awaitable<Result<PubSubMessage>> Next(Context ctx);
  void Close();

  struct Impl;

 private:
  explicit Subscriber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace harlune::redis
