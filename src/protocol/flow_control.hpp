// Per-stream flow control of answers: harlune's own extension of the tunnel
// protocol, spoken only between harlune and harlune-relay.
//
// The agent offers it with a header of its WebSocket upgrade request; a relay
// that takes it answers with a header of its 101 that carries the window.
// Only when both happened does the connection use it; every other peer sees
// the protocol unchanged. On such a connection each stream's answer has a
// window in bytes, as in HTTP/2: the agent may have at most `window` payload
// bytes of a stream's response frames that the relay has not given back
// credit for, and the relay gives credit back with a "credit" message as its
// caller takes the bytes. So a caller that reads slowly slows only its own
// answer, and the relay never holds more than the window for one stream.
//
// Pure logic: the header texts and the two sides' accounting. The credit
// message itself is a control message like the others (messages.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harlune::protocol {

// The header of the upgrade request and of the 101 answer.
inline constexpr std::string_view kFlowControlHeader = "X-Harlune-Flow-Control";
// What the agent sends in it: the version of the extension it speaks.
inline constexpr std::string_view kFlowControlOffer = "credit-1";

// The relay's answer: "credit-1; window=<bytes>".
std::string FlowControlAnswer(std::uint64_t window);
// Whether a request header value offers the extension.
bool OffersFlowControl(std::string_view value);
// The window of an answer header; nothing when the header is absent,
// names another version or carries no usable window.
std::optional<std::uint64_t> ParseFlowControlAnswer(std::string_view value);

// Windows outside this range are refused by the agent (a relay's stream
// buffer is at least 64 KiB; more than 1 GiB for one stream is a mistake).
inline constexpr std::uint64_t kMinWindow = 64 * 1024;
inline constexpr std::uint64_t kMaxWindow = std::uint64_t(1) << 30;

// The sending side of one stream (the agent): what it may still send.
class SendWindow {
 public:
  explicit SendWindow(std::uint64_t window) : window_(window), available_(window) {}

  std::uint64_t Available() const { return available_; }
  // Takes `n` (at most Available()) for bytes about to be sent.
  void Spend(std::uint64_t n) { available_ -= n <= available_ ? n : available_; }
  // Credit given back. A grant that would take the window past its size is
  // capped at the size (false): the relay never has more room than that.
  bool Grant(std::uint64_t n);

 private:
  std::uint64_t window_;
  std::uint64_t available_;
};

// The receiving side of one stream (the relay): what arrived and was not
// yet given back, and when to give it back.
class ReceiveWindow {
 public:
  explicit ReceiveWindow(std::uint64_t window);

  std::uint64_t Window() const { return window_; }
  // Bytes that arrived; false when they go past the window (the sender
  // ignored its credit).
  bool Received(std::uint64_t n);
  // Bytes the caller took. Returns the credit to send now, 0 for none yet:
  // credit goes back in batches of a quarter window, so an answer costs one
  // credit message per quarter window rather than one per frame. A batch
  // never waits on more than a quarter window, so the sender always has
  // room for three quarters of it beyond what is on its way.
  std::uint64_t Taken(std::uint64_t n);
  // Bytes received and not yet given back.
  std::uint64_t Outstanding() const { return outstanding_; }

 private:
  std::uint64_t window_;
  std::uint64_t batch_;
  std::uint64_t outstanding_ = 0;  // received, not yet credited back
  std::uint64_t taken_ = 0;        // of those, taken by the caller
};

}  // namespace harlune::protocol
