/*
 * Builds chunked event-stream and NDJSON replies and the gate that paces their chunks. A gated
 * reply carries the gate's hook as its beforeChunk callback. The hook parks the server coroutine
 * on a timer until the shared count reaches the chunk's index, and release() raises the count and
 * wakes the parked ones to look again. Gate and hooks share one State, so a reply may outlive the
 * gate it came from.
 */
#include "support/fake_streaming_server.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <limits>
#include <mutex>

namespace harlune::test {

// Waiters are the timers of server coroutines parked at a piece; release()
// cancels them on their own loop so they look at the count again. They are
// held weakly: a server that stops destroys its parked coroutines.
struct StreamGate::State {
  std::mutex mu;
  std::size_t released = 0;  // guarded by mu
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;  // guarded by mu

  void wake() {
    std::vector<std::weak_ptr<asio::steady_timer>> parked;
    {
      std::lock_guard lock(mu);
      parked.swap(waiters);
    }
    for (auto& weak : parked) {
      if (auto timer = weak.lock()) {
        asio::post(timer->get_executor(), [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      }
    }
  }
};

StreamGate::StreamGate() : state_(std::make_shared<State>()) {}

void StreamGate::release(std::size_t n) {
  {
    std::lock_guard lock(state_->mu);
    state_->released += n;
  }
  state_->wake();
}

// Half the maximum is beyond any real chunk index and leaves room for later release() calls
// without wrapping the count.
void StreamGate::open() { release(std::numeric_limits<std::size_t>::max() / 2); }

std::function<asio::awaitable<void>(std::size_t)> StreamGate::hook() const {
  std::shared_ptr<State> state = state_;
  return [state](std::size_t index) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
      {
        // Check and registration share one lock, so a release() is either seen here or finds the
        // timer to cancel.
        std::lock_guard lock(state->mu);
        if (state->released >= index) co_return;
        state->waiters.push_back(timer);
      }
      // The timer has no expiry of its own. as_tuple turns the cancel into a value, so the loop
      // goes round instead of throwing.
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
}

std::string sse_event(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

std::string ndjson_line(std::string_view json) { return std::string(json) + "\n"; }

namespace {

FakeReply streamed(std::string contentType, std::vector<std::string> chunks, const StreamGate* gate) {
  FakeReply reply;
  reply.status = 200;
  reply.headers.emplace_back("Content-Type", std::move(contentType));
  reply.chunks = std::move(chunks);
  if (gate) reply.beforeChunk = gate->hook();
  return reply;
}

}  // namespace

FakeReply sse_reply(const std::vector<std::string>& events, const StreamGate* gate) {
  std::vector<std::string> chunks;
  for (const auto& e : events) chunks.push_back(sse_event(e));
  return streamed("text/event-stream", std::move(chunks), gate);
}

FakeReply ndjson_reply(const std::vector<std::string>& lines, const StreamGate* gate) {
  std::vector<std::string> chunks;
  for (const auto& l : lines) chunks.push_back(ndjson_line(l));
  return streamed("application/x-ndjson", std::move(chunks), gate);
}

}  // namespace harlune::test
