/*
 * Opens a Redis connection and carries commands and replies over it. Open connects, starts the two
 * loops, then sends AUTH and SELECT through the same exchange that Run and Pipeline use later.
 * exchange calls submit, which appends the formatted commands to output and one entry to waiting;
 * the write loop sends the bytes, the read loop parses what comes back, and deliver fills the
 * entry at the front. Only order ties a reply to its command, so output and waiting have to stay
 * in step. A failed read, write or parse ends in breakWith, which records the cause and wakes
 * those who wait.
 */
#include "redis/redis_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "base/files.hpp"
#include "net/io_error.hpp"
#include "net/tls.hpp"
#include "redis/connection_impl.hpp"

namespace harlune::redis {

namespace {

// A CA file is a handful of certificates; anything far larger is a mistake.
constexpr std::size_t kMaxCAFileSize = 1 << 20;
constexpr std::size_t kReadChunk = 16 * 1024;

Error connectionClosed() { return Error::make("connection closed"); }

Error readFailure(const boost::system::error_code& ec) {
  // A TLS peer that drops the socket without a closing alert gives stream_truncated instead of
  // eof; both are reported as the server closing.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return Error::make("server closed the connection");
  }
  return net::io_error("read", ec);
}

// `text` with every occurrence of `secret` replaced, for server messages
// that might quote what was sent.
std::string withoutSecret(std::string text, const std::string& secret) {
  // An empty secret would match at every position, and the loop would insert stars without end.
  if (secret.empty()) return text;
  // The search resumes after the three stars just written, so a secret of "*" does not match its
  // own mask. With the secret "ab", "xabab" becomes "x***ab" and then "x******".
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

Result<std::shared_ptr<net::ssl::context>> redisTlsContext(const std::string& caFile) {
  std::string pem;
  // A named file that cannot be read is an error, not a quiet fall back to the empty text used
  // when no file is named.
  if (!caFile.empty()) {
    auto read = files::read_file(caFile, kMaxCAFileSize);
    if (!read) return fail(read.error());
    pem = std::move(*read);
  }
  return net::tls_client_context(pem);
}

bool isSubscribedMessage(const RedisReply& reply) {
  // A push is ["message", channel, payload]. The confirmation of a SUBSCRIBE is also an array of
  // three, so the first item has to be compared as well.
  return reply.Kind == RedisReply::Type::Array && reply.Items.size() == 3 &&
         reply.Items[0].Kind == RedisReply::Type::String && reply.Items[0].Text == "message";
}

// Reads until the connection breaks, handing each reply to deliver.
asio::awaitable<void> connectionReadLoop(std::shared_ptr<RedisConnection::Impl> self) {
  std::array<char, kReadChunk> buf;
  while (!self->broken) {
    if (self->subscriber && self->messages.size() >= kMaxQueuedMessages) {
      co_await self->messageTaken.wait(self->life);
      // Going round again tests both conditions afresh: the wake-up may come from breakWith, not
      // from a message being taken.
      continue;
    }
    auto readSome = [&](auto token) { return self->stream.async_read_some(asio::buffer(buf), token); };
    auto [ec, n] = co_await self->life.run(readSome);
    if (self->broken) break;
    if (ec) {
      self->breakWith(readFailure(ec));
      break;
    }
    Error failed = self->reader.feed(buf.data(), n);
    // One read may hold several replies or end inside one. After "+OK\r\n+PO" the first pass
    // delivers OK, the second gets no reply and leaves the loop, and the reader completes the rest
    // from the next chunk.
    while (!failed && !self->broken) {
      auto reply = self->reader.next();
      if (!reply) {
        failed = reply.error();
      } else if (!*reply) {
        break;
      } else {
        failed = self->deliver(std::move(**reply));
      }
    }
    if (failed) self->breakWith(failed);
  }
}

// Sends the output one write at a time: what is queued while a write is on
// the wire goes out together in the next one.
asio::awaitable<void> connectionWriteLoop(std::shared_ptr<RedisConnection::Impl> self) {
  std::string sending;
  while (!self->broken) {
    if (self->output.empty()) {
      co_await self->outputReady.wait(self->life);
      continue;
    }
    sending.clear();
    // The write needs its bytes to stay put until it completes, while submit may append to output
    // during the wait. Swapping gives the write a string of its own and leaves output empty for
    // new commands.
    sending.swap(self->output);
    auto writeAll = [&](auto token) { return asio::async_write(self->stream, asio::buffer(sending), token); };
    auto [ec, n] = co_await self->life.run(writeAll);
    if (self->broken) break;
    if (ec) {
      self->breakWith(net::io_error("write", ec));
      break;
    }
  }
}

// Runs one command of an opening and returns its reply; errors as
// opening_error words them.
asio::awaitable<Result<RedisReply>> openingStep(std::shared_ptr<RedisConnection::Impl> impl, Context ctx,
                                                Context stepCtx, std::string step, Command command) {
  std::vector<Command> commands;
  commands.push_back(std::move(command));
  // The step waits on stepCtx, which carries the deadline, but errors are worded with ctx, so a
  // caller who left is told apart from an opening that ran out of time.
  auto got = co_await exchange(impl, stepCtx, std::move(commands), 1);
  if (!got) co_return fail(opening_error(ctx, impl->address, step, got.error()));
  co_return std::move(got->front());
}

}  // namespace

// Members are initialised in the order the struct declares them: executor is read from `s` before
// stream moves it away, and the members after them use executor.
RedisConnection::Impl::Impl(net::Stream s, std::string addr)
    : executor(s.get_executor()),
      stream(std::move(s)),
      address(std::move(addr)),
      life(Context::root(executor)),
      outputReady(executor),
      brokenEvent(executor),
      messageArrived(executor),
      messageTaken(executor) {}

// shared_from_this needs an Impl already owned by a shared_ptr, so this cannot move into the
// constructor. Each loop then keeps the Impl alive until breakWith ends it.
void RedisConnection::Impl::start() {
  asio::co_spawn(executor, connectionReadLoop(shared_from_this()), asio::detached);
  asio::co_spawn(executor, connectionWriteLoop(shared_from_this()), asio::detached);
}

Result<std::shared_ptr<PendingReplies>> RedisConnection::Impl::submit(const std::vector<Command>& commands,
                                                                      std::size_t expected) {
  if (broken) return fail(broken);
  const std::size_t mark = output.size();
  for (const Command& command : commands) {
    if (Error err = append_command(output, command)) {
      // Cutting back to the mark removes the commands of this batch already formatted. Left in,
      // they would be sent with no entry for their replies, and each later reply would reach the
      // wrong waiter.
      output.resize(mark);
      return fail(err);
    }
  }
  auto entry = std::make_shared<PendingReplies>(executor, expected);
  waiting.push_back(entry);
  outputReady.notify();
  return entry;
}

void RedisConnection::Impl::breakWith(Error cause) {
  if (broken) return;
  // Set before anything is woken, as the loops test it to leave and submit tests it to refuse new
  // entries.
  broken = unavailable(address, std::move(cause));
  life.cancel(broken);
  stream.close();
  output.clear();
  messages.clear();
  // The entries are moved out first, so the loop runs over a list that nothing else can reach.
  auto failed = std::move(waiting);
  waiting.clear();
  for (auto& entry : failed) {
    entry->error = broken;
    entry->done.set();
  }
  outputReady.notify();
  messageArrived.notify();
  messageTaken.notify();
  brokenEvent.set();
}

Error RedisConnection::Impl::deliver(RedisReply reply) {
  if (subscriber && isSubscribedMessage(reply)) {
    messages.push_back(PubSubMessage{std::move(reply.Items[1].Text), std::move(reply.Items[2].Text)});
    messageArrived.notify();
    return {};
  }
  if (waiting.empty()) {
    // Subscribe mode has answers of its own (to a PING, say) that nobody
    // here asked for; anywhere else the replies are out of step. A server
    // that refuses a client says why in an error reply before it closes
    // the connection ("ERR max number of clients reached"): that is the
    // cause to report.
    if (subscriber) return {};
    if (reply.error()) return Error::make(reply.Text);
    return Error::make("protocol error: a reply no command waits for");
  }
  auto& entry = waiting.front();
  // SUBSCRIBE, the one command of subscribe mode, is confirmed once per
  // channel but refused (NOAUTH, say) with a single error.
  const bool refusedSubscription = subscriber && reply.error();
  entry->replies.push_back(std::move(reply));
  if (entry->replies.size() >= entry->expected || refusedSubscription) {
    // `entry` refers to the deque's own element, which pop_front destroys; the pointer has to be
    // moved out before that.
    auto finished = std::move(entry);
    waiting.pop_front();
    finished->done.set();
  }
  return {};
}

Error unavailable(const std::string& address, Error cause) {
  return wrap_with(RedisUnavailableKind{}, std::move(cause), "redis " + address);
}

Context opening_context(const Context& ctx, Context::Clock::time_point deadline) {
  if (deadline == Context::Clock::time_point::max()) return ctx.child();
  return ctx.with_deadline(deadline, timeout_error("i/o timeout"));
}

Error opening_error(const Context& ctx, const std::string& address, const std::string& step, Error err) {
  // Checked first because the step may have failed only since the caller's context ended. The next
  // test keeps a connection error from getting the "redis <host:port>" prefix twice.
  if (ctx.done()) return ctx.cause();
  if (err.as<RedisUnavailableKind>()) return err;
  return unavailable(address, wrap(std::move(err), step));
}

asio::awaitable<Result<std::vector<RedisReply>>> exchange(std::shared_ptr<RedisConnection::Impl> impl, Context ctx,
                                                          std::vector<Command> commands, std::size_t expected) {
  // An entry that expects no replies would still be queued, and would take the reply meant for the
  // entry behind it.
  if (commands.empty()) co_return std::vector<RedisReply>();
  if (ctx.done()) co_return fail(ctx.cause());
  auto entry = impl->submit(commands, expected);
  if (!entry) co_return fail(entry.error());
  std::shared_ptr<PendingReplies> pending = std::move(*entry);
  // The entry is all this waits on: the connection may go away meanwhile.
  impl.reset();
  // False means that ctx ended first. The entry then stays in waiting and absorbs its replies when
  // they come.
  bool answered = co_await pending->done.wait(ctx);
  if (!answered) co_return fail(ctx.cause());
  if (pending->error) co_return fail(pending->error);
  co_return std::move(pending->replies);
}

asio::awaitable<Result<std::shared_ptr<RedisConnection::Impl>>> open_connection(Context ctx, RedisOptions options,
                                                                                Context::Clock::time_point deadline) {
  net::Target target;
  target.scheme = options.TLS ? "rediss" : "redis";
  target.tls = options.TLS;
  target.host = options.Host;
  target.port = options.Port;
  const std::string address = target.address();
  if (ctx.done()) co_return fail(ctx.cause());

  std::shared_ptr<net::ssl::context> tls;
  if (options.TLS) {
    auto made = redisTlsContext(options.CAFile);
    if (!made) co_return fail(unavailable(address, made.error()));
    tls = *made;
  }

  // open_stream takes a length of time: what is left of the deadline.
  std::chrono::milliseconds connectLimit{0};
  if (deadline != Context::Clock::time_point::max()) {
    connectLimit = std::chrono::ceil<std::chrono::milliseconds>(deadline - Context::Clock::now());
    // Zero is what goes to open_stream when there is no deadline, so a deadline already passed
    // becomes 1 ms instead. Rounding up does the same for a remainder of 0.3 ms.
    if (connectLimit.count() <= 0) connectLimit = std::chrono::milliseconds(1);
  }
  auto stream = co_await net::open_stream(ctx, target, tls, connectLimit);
  // Tested before the stream's own result, so the caller's cause wins even when the connect
  // succeeded or failed at the same moment.
  if (ctx.done()) co_return fail(ctx.cause());
  if (!stream) co_return fail(unavailable(address, stream.error()));

  auto impl = std::make_shared<RedisConnection::Impl>(std::move(*stream), address);
  // From here the loops hold the Impl, so a failed step has to call breakWith before returning;
  // dropping `impl` alone would leave the socket open.
  impl->start();
  Context stepCtx = opening_context(ctx, deadline);

  if (!options.Password.empty()) {
    Command auth{"AUTH"};
    if (!options.Username.empty()) auth.push_back(options.Username);
    auth.push_back(options.Password);
    auto reply = co_await openingStep(impl, ctx, stepCtx, "AUTH", std::move(auth));
    if (!reply) {
      impl->breakWith(connectionClosed());
      co_return fail(reply.error());
    }
    if (reply->error()) {
      impl->breakWith(connectionClosed());
      // The server's text could quote the password, so it is masked before it enters an error.
      Error refused = Error::with(RedisErrorKind{}, "authentication failed: " + withoutSecret(reply->Text, options.Password));
      co_return fail(unavailable(address, refused));
    }
  }

  // A new Redis connection starts in database 0, so only another number needs a SELECT.
  if (options.Database != 0) {
    const std::string select = "SELECT " + std::to_string(options.Database);
    Command command{"SELECT", std::to_string(options.Database)};
    auto reply = co_await openingStep(impl, ctx, stepCtx, select, std::move(command));
    if (!reply) {
      impl->breakWith(connectionClosed());
      co_return fail(reply.error());
    }
    if (reply->error()) {
      impl->breakWith(connectionClosed());
      co_return fail(unavailable(address, Error::with(RedisErrorKind{}, select + ": " + reply->Text)));
    }
  }
  co_return impl;
}

RedisConnection::RedisConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The loops own the Impl too, so releasing impl_ would not stop them. Commands still waiting fail
// with "connection closed".
RedisConnection::~RedisConnection() { impl_->breakWith(connectionClosed()); }

asio::awaitable<Result<std::shared_ptr<RedisConnection>>> RedisConnection::Open(Context ctx, RedisOptions options,
                                                                                std::chrono::milliseconds timeout) {
  // A timeout of zero or less means no limit, passed on as time_point::max().
  auto deadline = timeout.count() > 0 ? Context::Clock::now() + timeout : Context::Clock::time_point::max();
  auto impl = co_await open_connection(ctx, std::move(options), deadline);
  if (!impl) co_return fail(impl.error());
  co_return std::shared_ptr<RedisConnection>(new RedisConnection(std::move(*impl)));
}

asio::awaitable<Result<RedisReply>> RedisConnection::Run(Context ctx, Command command) {
  std::vector<Command> commands;
  commands.push_back(std::move(command));
  auto got = co_await exchange(impl_, ctx, std::move(commands), 1);
  if (!got) co_return fail(got.error());
  RedisReply reply = std::move(got->front());
  // An error reply fails the call with RedisErrorKind, but the connection stays usable; a lost one
  // gives RedisUnavailableKind.
  if (reply.error()) co_return fail(Error::with(RedisErrorKind{}, "redis: " + reply.Text));
  co_return reply;
}

asio::awaitable<Result<std::vector<RedisReply>>> RedisConnection::Pipeline(Context ctx, std::vector<Command> commands) {
  const std::size_t count = commands.size();
  // Error replies stay in the result at their command's position, so the caller has to check each
  // one; the call fails only when the exchange does.
  auto got = co_await exchange(impl_, ctx, std::move(commands), count);
  co_return got;
}

asio::awaitable<Error> RedisConnection::WaitBroken(Context ctx) {
  // The copy keeps the Impl alive if this RedisConnection is destroyed during the wait. When ctx
  // ends first, the returned error is empty.
  auto impl = impl_;
  co_await impl->brokenEvent.wait(ctx);
  co_return impl->broken;
}

bool RedisConnection::Broken() const { return static_cast<bool>(impl_->broken); }

void RedisConnection::Close() { impl_->breakWith(connectionClosed()); }

}  // namespace harlune::redis
