// Inside a RedisConnection (and a Subscriber, which is one in subscribe
// mode): the stream, one reader coroutine that matches replies to the oldest
// waiting entry, one writer coroutine that sends what was queued since its
// last write. Both hold the Impl and end when the connection breaks.
// Loop-thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/event.hpp"
#include "base/notifier.hpp"
#include "net/stream.hpp"
#include "redis/redis_connection.hpp"
#include "redis/resp_codec.hpp"

namespace harlune::redis {

// The replies one Run or Pipeline waits for. It stays queued when its waiter
// gave up, so the replies behind it still find their own entries.
struct PendingReplies {
  PendingReplies(asio::any_io_executor executor, std::size_t count) : expected(count), done(std::move(executor)) {}
  std::size_t expected;
  std::vector<RedisReply> replies;
  Error error;  // set instead of the replies when the connection broke
  Event done;
};

// Subscribed messages read ahead of Next at most: past this the reader stops
// reading, so a slow consumer leaves the backlog on the server, whose
// output-buffer limit for subscribers then drops the connection.
inline constexpr std::size_t kMaxQueuedMessages = 4096;

struct RedisConnection::Impl : std::enable_shared_from_this<RedisConnection::Impl> {
  Impl(net::Stream s, std::string addr);

  // Starts the reader and the writer.
  void start();
  // Formats `commands` into the output and queues one entry that waits for
  // `expected` replies. Fails at once when the connection is broken.
  Result<std::shared_ptr<PendingReplies>> submit(const std::vector<Command>& commands, std::size_t expected);
  // Breaks the connection (the first cause wins): closes the stream, fails
  // every waiting entry and every later submit with RedisUnavailableKind,
  // "redis <host:port>: <cause>".
  void breakWith(Error cause);
  // Takes one reply off the wire: a subscribed message, or the next reply
  // of the oldest entry. An error breaks the connection.
  Error deliver(RedisReply reply);

  asio::any_io_executor executor;
  net::Stream stream;
  std::string address;  // "host:port", for errors
  Context life;         // ends when the connection breaks
  ReplyReader reader;
  std::deque<std::shared_ptr<PendingReplies>> waiting;  // oldest first
  std::string output;   // formatted commands not yet handed to a write
  Notifier outputReady;
  Error broken;
  Event brokenEvent;

  // Subscribe mode: "message" pushes go to `messages`, other replies that
  // no entry waits for are dropped.
  bool subscriber = false;
  std::deque<PubSubMessage> messages;
  Notifier messageArrived;
  Notifier messageTaken;
};

// Connects and authenticates as `options` say; `deadline` bounds it all.
// The caller's cause when `ctx` ends; otherwise errors are of
// RedisUnavailableKind.
asio::awaitable<Result<std::shared_ptr<RedisConnection::Impl>>> open_connection(Context ctx, RedisOptions options,
                                                                                Context::Clock::time_point deadline);

// Submits `commands` and waits for their replies. When `ctx` ends first its
// cause comes back at once; the replies are dropped when they arrive.
asio::awaitable<Result<std::vector<RedisReply>>> exchange(std::shared_ptr<RedisConnection::Impl> impl, Context ctx,
                                                          std::vector<Command> commands, std::size_t expected);

// `cause` as the connection's failure: "redis <host:port>: <cause>", of
// RedisUnavailableKind.
Error unavailable(const std::string& address, Error cause);

// The context the steps of an opening after the connect run under: it ends
// at `deadline` (time_point::max(): never) with an i/o time-out.
Context opening_context(const Context& ctx, Context::Clock::time_point deadline);

// The end of an opening that failed on the wire: `ctx`'s own cause when it
// ended, an error that is already the connection's as it is, else `err`
// wrapped as "redis <host:port>: <step>: <err>" of RedisUnavailableKind.
Error opening_error(const Context& ctx, const std::string& address, const std::string& step, Error err);

}  // namespace harlune::redis
