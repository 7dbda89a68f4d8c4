#include "protocol/frame.hpp"

namespace harlune::protocol {

// The id is written and read byte by byte with shifts, so the layout is the
// same on big- and little-endian hosts and no unaligned access happens.
std::array<char, kFrameHeaderSize> FrameHeader(std::uint32_t streamId, std::uint8_t kind) {
  return {static_cast<char>(streamId >> 24 & 0xff), static_cast<char>(streamId >> 16 & 0xff),
          static_cast<char>(streamId >> 8 & 0xff), static_cast<char>(streamId & 0xff), static_cast<char>(kind)};
}

std::string EncodeFrame(std::uint32_t streamId, std::uint8_t kind, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderSize + payload.size());
  auto header = FrameHeader(streamId, kind);
  out.append(header.data(), header.size());
  out.append(payload);
  return out;
}

Result<Frame> DecodeFrame(std::string_view frame) {
  if (frame.size() < kFrameHeaderSize) return fail(Error::make("protocol: binary frame shorter than header"));
  auto byte = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(frame[i])); };
  Frame f;
  f.StreamID = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  f.Kind = static_cast<std::uint8_t>(byte(4));
  f.Payload = frame.substr(kFrameHeaderSize);
  return f;
}

}  // namespace harlune::protocol
