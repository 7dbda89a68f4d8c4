// A Subscriber is a RedisConnection::Impl in subscribe mode: the reader
// puts "message" pushes in a queue that Next takes from, and the only
// command ever sent is the one SUBSCRIBE of the opening.
#include "redis/redis_connection.hpp"

#include "redis/connection_impl.hpp"

namespace harlune::redis {

namespace {

Error subscriberClosed() { return Error::make("connection closed"); }

// A confirmation of one channel: ["subscribe", <channel>, <count>].
bool confirmsSubscription(const RedisReply& reply) {
  return reply.Kind == RedisReply::Type::Array && reply.Items.size() == 3 &&
         reply.Items[0].Kind == RedisReply::Type::String && reply.Items[0].Text == "subscribe";
}

}  // namespace

struct Subscriber::Impl {
  std::shared_ptr<RedisConnection::Impl> conn;
};

Subscriber::Subscriber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Subscriber::~Subscriber() { Close(); }

void Subscriber::Close() { impl_->conn->breakWith(subscriberClosed()); }

asio::awaitable<Result<std::unique_ptr<Subscriber>>> Subscriber::Open(Context ctx, RedisOptions options,
                                                                     std::vector<std::string> channels,
                                                                     std::chrono::milliseconds timeout) {
  if (channels.empty()) co_return fail(Error::make("redis subscribe: no channels"));
  auto deadline = timeout.count() > 0 ? Context::Clock::now() + timeout : Context::Clock::time_point::max();
  auto opened = co_await open_connection(ctx, std::move(options), deadline);
  if (!opened) co_return fail(opened.error());
  std::shared_ptr<RedisConnection::Impl> conn = std::move(*opened);
  conn->subscriber = true;

  Command subscribe{"SUBSCRIBE"};
  subscribe.insert(subscribe.end(), channels.begin(), channels.end());
  std::vector<Command> commands;
  commands.push_back(std::move(subscribe));
  // Redis confirms each channel with a reply of its own.
  Context confirmCtx = opening_context(ctx, deadline);
  auto got = co_await exchange(conn, confirmCtx, std::move(commands), channels.size());
  if (!got) {
    conn->breakWith(subscriberClosed());
    co_return fail(opening_error(ctx, conn->address, "SUBSCRIBE", got.error()));
  }
  for (const RedisReply& reply : *got) {
    if (confirmsSubscription(reply)) continue;
    conn->breakWith(subscriberClosed());
    std::string why = reply.error() ? reply.Text : "unexpected answer";
    co_return fail(unavailable(conn->address, Error::with(RedisErrorKind{}, "SUBSCRIBE: " + why)));
  }
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(conn);
  co_return std::unique_ptr<Subscriber>(new Subscriber(std::move(impl)));
}

asio::awaitable<Result<PubSubMessage>> Subscriber::Next(Context ctx) {
  // A copy: the frame keeps the connection even if the Subscriber goes.
  std::shared_ptr<RedisConnection::Impl> conn = impl_->conn;
  for (;;) {
    if (!conn->messages.empty()) {
      PubSubMessage message = std::move(conn->messages.front());
      conn->messages.pop_front();
      conn->messageTaken.notify();
      co_return message;
    }
    if (conn->broken) co_return fail(conn->broken);
    if (ctx.done()) co_return fail(ctx.cause());
    co_await conn->messageArrived.wait(ctx);
  }
}

}  // namespace harlune::redis
