// The request body of one stream on its way from the session's reader to
// the stream's task: a bounded queue of chunks that the reader fills without
// ever waiting, and the net::BodySource that the proxy reads it through.
// Loop-thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "net/http_client.hpp"

namespace harlune::tunnel {

// Chunks a stream may hold before its reader falls behind for good.
inline constexpr std::size_t kBodyQueueChunks = 64;

// One received binary message; the chunk is its bytes from `offset` on. The
// message is queued as it came, so the payload is never copied.
struct bodyChunk {
  std::string message;
  std::size_t offset = 0;
  std::string_view bytes() const { return std::string_view(message).substr(offset); }
};

class bodyQueue {
 public:
  explicit bodyQueue(asio::any_io_executor executor, std::size_t capacity = kBodyQueueChunks);

  // Adds a chunk without waiting; false (and the chunk dropped) when the
  // queue is full. A closed queue takes nothing more: the chunk is dropped.
  bool push(bodyChunk chunk);
  // No more chunks will come; those queued are still read. Later calls do nothing.
  void close();
  bool closed() const { return closed_; }
  std::size_t size() const { return items_.size(); }

  // The next chunk; nullopt once the queue is closed and empty; the cause
  // of `ctx` when it ends first. One reader at a time.
  asio::awaitable<Result<std::optional<bodyChunk>>> pop(Context ctx);

 private:
  std::deque<bodyChunk> items_;
  std::size_t capacity_;
  bool closed_ = false;
  asio::steady_timer wake_;  // the reader's wait; cancelled by push and close
};

// The request body handed to the proxy: the queue's chunks in order, sent
// chunked. Reading ends with the stream context's cause when the stream was
// cancelled.
class bodyReader final : public net::BodySource {
 public:
  bodyReader(std::shared_ptr<bodyQueue> queue, Context streamCtx);

  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  asio::awaitable<Result<std::string_view>> read(Context ctx) override;

 private:
  std::shared_ptr<bodyQueue> st;
  Context streamCtx;
  std::optional<bodyChunk> cur;  // the chunk handed out last; its view lives until the next read
};

}  // namespace harlune::tunnel
