#include "relay/body_pump.hpp"

#include <algorithm>
#include <chrono>

#include "protocol/frame.hpp"
#include "relay/agent_session.hpp"
#include "relay/relay.hpp"

namespace harlune::relay {

asio::awaitable<bool> BodyPump::send(std::string frame) {
  if (Stream->Closed()) co_return false;
  // The caller is not charged for the time the agent's connection takes:
  // nothing of the body is read meanwhile.
  auto sending = std::chrono::steady_clock::now();
  Error err = co_await Session.SendFrame(Ctx, std::move(frame));
  Pace.Paused(std::chrono::steady_clock::now() - sending);
  if (!err) co_return true;
  if (err.as<QueueWaitKind>()) Failed = Failure::Stuck;
  Session.Cancel(Stream);
  co_return false;
}

asio::awaitable<void> BodyPump::Run() {
  auto header = protocol::FrameHeader(Stream->ID, protocol::KindRequestBody);
  // A frame is reserved at its full size only for a body that may fill it:
  // a thousand small requests must not each hold a mebibyte (which the
  // allocator keeps once touched).
  const std::size_t reserved = static_cast<std::size_t>(std::min<std::uint64_t>(
      Complete ? Held.size() : Exchange.request().contentLength.value_or(kBodyFramePayload), kBodyFramePayload));
  auto fresh = [&] {
    std::string frame;
    frame.reserve(header.size() + reserved);
    frame.append(header.data(), header.size());
    return frame;
  };
  std::string frame = fresh();
  std::string_view pending = Held;
  bool more = !Complete;
  for (;;) {
    while (!pending.empty()) {
      std::size_t room = kBodyFramePayload - (frame.size() - header.size());
      std::size_t take = std::min(room, pending.size());
      frame.append(pending.substr(0, take));
      pending.remove_prefix(take);
      if (frame.size() - header.size() == kBodyFramePayload) {
        bool sent = co_await send(std::exchange(frame, fresh()));
        if (!sent) co_return;
      }
    }
    // What was read before the stream opened is in frames now.
    if (!Held.empty()) std::string().swap(Held);
    if (!more) break;
    auto piece = co_await Exchange.read_body(Ctx);
    if (!piece) {
      if (piece.error().as<net::BodyTooLargeKind>()) Failed = Failure::TooLarge;
      Session.Cancel(Stream);
      co_return;
    }
    if (piece->empty()) {
      more = false;
    } else if (!Pace.Arrived(piece->size(), std::chrono::steady_clock::now())) {
      Failed = Failure::TooSlow;
      Session.Cancel(Stream);
      co_return;
    } else {
      BytesIn += piece->size();
      pending = *piece;
    }
  }
  if (frame.size() > header.size()) {
    bool sent = co_await send(std::move(frame));
    if (!sent) co_return;
  }
  if (Stream->Closed()) co_return;
  Error err = co_await Session.EndBody(Ctx, Stream->ID);
  if (err && err.as<QueueWaitKind>()) {
    Failed = Failure::Stuck;
    Session.Cancel(Stream);
  }
}

}  // namespace harlune::relay
