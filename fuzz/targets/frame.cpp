// Binary frames of the tunnel connection: a 5-byte header (stream id, kind)
// and the payload. Whatever decodes encodes back to the same bytes.
#include "fuzz_target.hpp"
#include "protocol/frame.hpp"

using namespace harlune::protocol;

FUZZ_TARGET(frame) {
  auto frame = DecodeFrame(input);
  FUZZ_CHECK(frame.has_value() == (input.size() >= kFrameHeaderSize), std::to_string(input.size()) + " bytes");
  if (!frame) return;
  FUZZ_CHECK(EncodeFrame(frame->StreamID, frame->Kind, frame->Payload) == input, "frame does not encode back");
  auto header = FrameHeader(frame->StreamID, frame->Kind);
  FUZZ_CHECK(input.substr(0, kFrameHeaderSize) == std::string_view(header.data(), header.size()), "header differs");
  // And the other way: an encoded frame decodes to what was encoded.
  std::string payload(input.substr(kFrameHeaderSize));
  std::string encoded = EncodeFrame(frame->StreamID ^ 0x01020304u, frame->Kind, payload);
  auto back = DecodeFrame(encoded);
  FUZZ_CHECK(back && back->StreamID == (frame->StreamID ^ 0x01020304u) && back->Kind == frame->Kind &&
                 back->Payload == payload,
             "encoded frame decodes differently");
}
