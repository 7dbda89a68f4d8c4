#include "redis/redis_link.hpp"

#include <algorithm>
#include <vector>

namespace harlune::redis {

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{100};

}  // namespace

struct RedisLink::Impl {
  Impl(asio::any_io_executor ex, LinkOptions opts)
      : executor(std::move(ex)), options(std::move(opts)), life(Context::root(executor)) {}

  // The current connection while it works.
  std::shared_ptr<RedisConnection> live() const { return current && !current->Broken() ? current : nullptr; }
  Error notConnected() const {
    return Error::with(RedisUnavailableKind{}, "redis " + options.Server.Redacted() + ": not connected");
  }
  void report(const Error& outcome) const {
    if (options.OnAttempt) options.OnAttempt(outcome);
  }
  std::chrono::milliseconds firstBackoff() const {
    return options.MaxBackoff.count() > 0 ? std::min(kFirstBackoff, options.MaxBackoff) : kFirstBackoff;
  }
  std::chrono::milliseconds nextBackoff(std::chrono::milliseconds backoff) const {
    return std::min(backoff * 2, std::max(options.MaxBackoff, firstBackoff()));
  }

  asio::any_io_executor executor;
  LinkOptions options;
  Context life;  // ends when the link is destroyed, and Keep with it
  std::shared_ptr<RedisConnection> current;
  std::vector<std::function<asio::awaitable<void>(Context)>> onConnected;
};

RedisLink::RedisLink(asio::any_io_executor executor, LinkOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

RedisLink::~RedisLink() {
  impl_->life.cancel(Error::make("redis link closed"));
  if (impl_->current) impl_->current->Close();
  impl_->current.reset();
}

void RedisLink::OnConnected(std::function<asio::awaitable<void>(Context)> fn) {
  impl_->onConnected.push_back(std::move(fn));
}

bool RedisLink::Up() const { return impl_->live() != nullptr; }

asio::awaitable<void> RedisLink::Keep(Context ctx) {
  // The frame holds the state, so a link destroyed meanwhile (which ends
  // `keep`) is never touched afterwards.
  std::shared_ptr<Impl> impl = impl_;
  if (ctx.done()) co_return;
  Context keep = impl->life.child();
  auto forward = ctx.on_done([keep, ctx] { keep.cancel(ctx.cause()); });

  auto backoff = impl->firstBackoff();
  while (!keep.done()) {
    auto opened = co_await RedisConnection::Open(keep, impl->options.Server, impl->options.ConnectTimeout);
    if (keep.done()) break;
    if (!opened) {
      impl->report(opened.error());
      bool waited = co_await keep.sleep(backoff);
      backoff = impl->nextBackoff(backoff);
      if (!waited) break;
      continue;
    }
    impl->report(Error());
    backoff = impl->firstBackoff();
    std::shared_ptr<RedisConnection> conn = std::move(*opened);
    impl->current = conn;
    // A copy: a callback may register another.
    auto callbacks = impl->onConnected;
    for (const auto& fn : callbacks) {
      if (keep.done() || conn->Broken()) break;
      co_await fn(keep);
    }
    co_await conn->WaitBroken(keep);
    if (impl->current == conn) impl->current.reset();
    conn->Close();
    if (keep.done()) break;
    // A pause before the next attempt even after a connection that worked,
    // so that a server that accepts and drops at once is not hammered.
    bool waited = co_await keep.sleep(backoff);
    if (!waited) break;
  }
  if (impl->current) impl->current->Close();
  impl->current.reset();
}

asio::awaitable<Result<RedisReply>> RedisLink::Run(Context ctx, Command command) {
  std::shared_ptr<RedisConnection> conn = impl_->live();
  if (!conn) co_return fail(impl_->notConnected());
  auto got = co_await conn->Run(ctx, std::move(command));
  co_return got;
}

asio::awaitable<Result<std::vector<RedisReply>>> RedisLink::Pipeline(Context ctx, std::vector<Command> commands) {
  std::shared_ptr<RedisConnection> conn = impl_->live();
  if (!conn) co_return fail(impl_->notConnected());
  auto got = co_await conn->Pipeline(ctx, std::move(commands));
  co_return got;
}

}  // namespace harlune::redis
