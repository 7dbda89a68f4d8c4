// One public request relayed to an agent, as both sides of the relay see
// it: the agent connection's reader fills in the answer (head, body pieces,
// end or failure) without ever waiting, and the public caller's coroutine
// takes it out and writes it to the caller.
//
// The body pieces wait in a queue bounded in the bytes they really hold: a
// piece that arrived in a large frame keeps that whole WebSocket message
// (moved here without a copy), so it is charged the message's capacity plus
// the bookkeeping of a piece; small payloads are copied into the last queued
// piece instead, so a stream of tiny frames costs what it carries. On a
// connection with flow control the agent sends no more than the stream's
// window and the relay gives credit back as its caller takes bytes; without
// it, a caller that falls as far behind as the bound loses the stream.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/notifier.hpp"
#include "protocol/flow_control.hpp"
#include "protocol/messages.hpp"

namespace harlune::relay {

struct RelayStream {
  // Payloads up to this size are copied into a shared piece rather than
  // queued in the message they came in.
  static constexpr std::size_t kSmallPayload = 4 * 1024;
  // The room of a piece that collects small payloads.
  static constexpr std::size_t kCollectorBytes = 16 * 1024;
  // What one queued piece costs besides its bytes: the deque slot and the
  // allocator's own header of the message.
  static constexpr std::uint64_t kPieceOverhead = sizeof(std::string) + 2 * sizeof(std::size_t) + 32;

  // `window`: the flow-control window of the stream; unset on connections
  // without flow control.
  RelayStream(asio::any_io_executor executor, std::uint32_t id, std::uint64_t limit,
              std::optional<std::uint64_t> window = std::nullopt)
      : ID(id), Limit(limit), Changed(std::move(executor)) {
    if (window) Flow.emplace(*window);
  }

  // A body piece: the WebSocket message its payload came in, and where the
  // payload starts; or a collector of small payloads (offset 0).
  struct Piece {
    std::string message;
    std::size_t offset = 0;
    bool collector = false;
    std::string_view bytes() const { return std::string_view(message).substr(offset); }
    std::uint64_t cost() const { return message.capacity() + kPieceOverhead; }
  };

  const std::uint32_t ID;
  const std::uint64_t Limit;  // bytes the queued pieces may hold

  std::optional<protocol::ResStart> Head;
  std::optional<protocol::ErrorMsg> Failure;  // the agent's error for this stream
  bool Ended = false;       // res_end arrived
  bool AgentGone = false;   // the connection ended first
  bool Overflowed = false;  // the caller fell too far behind, or the agent ignored its window
  bool Cancelled = false;   // the relay sent cancel
  bool Counted = false;     // holds a place among its agent's streams
  std::deque<Piece> Pieces;
  std::uint64_t Held = 0;      // what the queued pieces hold, as charged
  std::uint64_t BytesOut = 0;  // body bytes the agent sent
  std::optional<protocol::ReceiveWindow> Flow;
  Notifier Changed;
  // The caller's side of the stream: ended when the stream overflows, so a
  // write stuck on a caller that stopped reading gives up at once.
  std::optional<Context> Consumer;

  // The stream takes no more from the agent.
  bool Closed() const { return Ended || Failure || AgentGone || Overflowed || Cancelled; }

  // Queues the payload of `message` (from `offset` on). False, with nothing
  // queued, when it would pass the bound or the agent's window.
  bool Push(std::string message, std::size_t offset);

  // Takes the next piece out of the queue for writing; its charge stays
  // until Written() says it left.
  Piece Take();
  // A taken piece of `cost` and `bytes` was written to the caller. Returns
  // the credit to give the agent now (0: none).
  std::uint64_t Written(std::uint64_t cost, std::uint64_t bytes);

  // Drops everything queued (the stream is over).
  void Drop();
};

}  // namespace harlune::relay
