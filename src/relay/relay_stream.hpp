// One public request relayed to an agent, as both sides of the relay see
// it: the agent connection's reader fills in the answer (head, body pieces,
// end or failure) without ever waiting, and the public caller's coroutine
// takes it out and writes it to the caller. The body pieces wait in a queue
// bounded in bytes; a caller that falls that far behind loses the stream.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "base/context.hpp"
#include <string>
#include <string_view>

#include "protocol/messages.hpp"
#include "relay/notifier.hpp"

namespace harlune::relay {

struct RelayStream {
  RelayStream(asio::any_io_executor executor, std::uint32_t id, std::uint64_t limit)
      : ID(id), Limit(limit), Changed(std::move(executor)) {}

  // A body piece: the whole WebSocket message it came in, moved here
  // without a copy, and where its payload starts.
  struct Piece {
    std::string message;
    std::size_t offset = 0;
    std::string_view bytes() const { return std::string_view(message).substr(offset); }
  };

  const std::uint32_t ID;
  const std::uint64_t Limit;  // bytes of body pieces that may wait

  std::optional<protocol::ResStart> Head;
  std::optional<protocol::ErrorMsg> Failure;  // the agent's error for this stream
  bool Ended = false;       // res_end arrived
  bool AgentGone = false;   // the connection ended first
  bool Overflowed = false;  // the caller fell too far behind
  bool Cancelled = false;   // the relay sent cancel
  std::deque<Piece> Pieces;
  std::uint64_t Buffered = 0;
  std::uint64_t BytesOut = 0;  // body bytes the agent sent
  Notifier Changed;
  // The caller's side of the stream: ended when the stream overflows, so a
  // write stuck on a caller that stopped reading gives up at once.
  std::optional<Context> Consumer;

  // The stream takes no more from the agent.
  bool Closed() const { return Ended || Failure || AgentGone || Overflowed || Cancelled; }

  // Queues a body piece; false (and nothing queued) when it would pass the
  // limit.
  bool Push(std::string message, std::size_t offset) {
    std::uint64_t size = message.size() - offset;
    if (Buffered + size > Limit) return false;
    Buffered += size;
    BytesOut += size;
    Pieces.push_back(Piece{std::move(message), offset});
    Changed.notify();
    return true;
  }
};

}  // namespace harlune::relay
