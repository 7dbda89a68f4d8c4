#include "relay/relay_stream.hpp"

#include <algorithm>

namespace harlune::relay {

bool RelayStream::Push(std::string message, std::size_t offset) {
  std::string_view payload = std::string_view(message).substr(offset);
  const std::uint64_t size = payload.size();
  // With flow control the window bounds the stream; the bound on what is
  // held only catches messages that hold far more than they carry.
  const std::uint64_t bound = Flow ? 2 * Limit : Limit;
  if (Flow && !Flow->Received(size)) return false;

  if (size <= kSmallPayload) {
    if (!Pieces.empty() && Pieces.back().collector) {
      Piece& last = Pieces.back();
      if (last.message.capacity() - last.message.size() >= size) {
        last.message.append(payload);
        BytesOut += size;
        Changed.notify();
        return true;
      }
    }
    Piece collector{std::string(), 0, true};
    // A bound smaller than a collector's room (tests use tiny ones) gets
    // smaller collectors.
    collector.message.reserve(std::max<std::size_t>(
        payload.size(), static_cast<std::size_t>(std::min<std::uint64_t>(kCollectorBytes, Limit / 4))));
    if (Held + collector.cost() > bound) return false;
    collector.message.append(payload);
    Held += collector.cost();
    Pieces.push_back(std::move(collector));
  } else {
    Piece piece{std::move(message), offset, false};
    if (Held + piece.cost() > bound) return false;
    Held += piece.cost();
    Pieces.push_back(std::move(piece));
  }
  BytesOut += size;
  Changed.notify();
  return true;
}

RelayStream::Piece RelayStream::Take() {
  Piece piece = std::move(Pieces.front());
  Pieces.pop_front();
  return piece;
}

std::uint64_t RelayStream::Written(std::uint64_t cost, std::uint64_t bytes) {
  Held -= std::min(Held, cost);
  return Flow ? Flow->Taken(bytes) : 0;
}

void RelayStream::Drop() {
  Pieces.clear();
  Held = 0;
}

}  // namespace harlune::relay
