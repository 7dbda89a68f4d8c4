/*
 * Hands body chunks from a producer that never waits to a coroutine that does. push and close
 * change the queue and then cancel the timer, which wakes pop to look at the state again;
 * bodyReader turns what pop returns into views, with an empty view as the end.
 */
#include "tunnel/body_queue.hpp"

namespace harlune::tunnel {

// The timer is set to a time that never comes, so it serves purely as a wake-up signal.
bodyQueue::bodyQueue(asio::any_io_executor executor, std::size_t capacity)
    : capacity_(capacity), wake_(std::move(executor), asio::steady_timer::time_point::max()) {}

bool bodyQueue::push(bodyChunk chunk) {
  // Reports true although the chunk is dropped, so that false means a full queue and nothing else.
  if (closed_) return true;
  if (items_.size() >= capacity_) return false;
  items_.push_back(std::move(chunk));
  wake_.cancel();
  return true;
}

void bodyQueue::close() {
  if (closed_) return;
  closed_ = true;
  wake_.cancel();
}

asio::awaitable<Result<std::optional<bodyChunk>>> bodyQueue::pop(Context ctx) {
  for (;;) {
    if (ctx.done()) co_return fail(ctx.cause());
    // Checked before closed_, so chunks queued ahead of close are still delivered.
    if (!items_.empty()) {
      bodyChunk chunk = std::move(items_.front());
      items_.pop_front();
      co_return std::optional<bodyChunk>(std::move(chunk));
    }
    if (closed_) co_return std::optional<bodyChunk>();
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await ctx.run([&](auto token) { return wake_.async_wait(token); });
  }
}

bodyReader::bodyReader(std::shared_ptr<bodyQueue> queue, Context streamCtx)
    : st(std::move(queue)), streamCtx(std::move(streamCtx)) {}

asio::awaitable<Result<std::string_view>> bodyReader::read(Context ctx) {
  cur.reset();
  for (;;) {
    if (streamCtx.done()) co_return fail(streamCtx.cause());
    auto next = co_await st->pop(ctx);
    // The stream may have been cancelled during the wait; its cause must win, or a cut-off body
    // could pass for a complete one.
    if (streamCtx.done()) co_return fail(streamCtx.cause());
    if (!next) co_return fail(next.error());
    if (!*next) co_return std::string_view();  // the body is complete
    // An empty chunk would read as the end: pass over it.
    if ((*next)->bytes().empty()) continue;
    cur = std::move(**next);
    co_return cur->bytes();
  }
}

}  // namespace harlune::tunnel
