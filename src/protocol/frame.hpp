// Binary frames: one per binary WebSocket message, carrying a chunk of a
// stream's request or response body behind a five-byte header.
//
//   offset 0, 4 bytes  stream id, big-endian
//   offset 4, 1 byte   kind
//   offset 5, rest     payload (may be empty)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace harlune::protocol {

// Frame kinds.
inline constexpr std::uint8_t KindRequestBody = 1;   // server to agent
inline constexpr std::uint8_t KindResponseBody = 2;  // agent to server

inline constexpr std::size_t kFrameHeaderSize = 5;
// The most payload bytes the agent puts in one response frame.
inline constexpr std::size_t kMaxResponseChunk = 65536;
// The largest incoming WebSocket message (1 MiB plus 64 KiB); a larger one
// ends the connection.
inline constexpr std::size_t kMaxMessageBytes = 1114112;

struct Frame {
  std::uint32_t StreamID = 0;
  std::uint8_t Kind = 0;
  std::string_view Payload;  // points into the decoded bytes
};

// The header bytes alone, for writers that send the payload from their own
// buffer behind it.
std::array<char, kFrameHeaderSize> FrameHeader(std::uint32_t streamId, std::uint8_t kind);

// Header and payload in one buffer.
std::string EncodeFrame(std::uint32_t streamId, std::uint8_t kind, std::string_view payload);

// Splits a frame; inputs shorter than the header give
// "protocol: binary frame shorter than header".
Result<Frame> DecodeFrame(std::string_view frame);

}  // namespace harlune::protocol
