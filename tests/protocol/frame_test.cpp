/*
 * Pins the byte layout of a binary frame: four bytes of stream ID with the high byte first, one
 * kind byte, then the raw payload. EncodeFrame and FrameHeader are checked against exact bytes,
 * DecodeFrame against hand-written ones, and a last test sends a full-size chunk through both
 * directions.
 */
#include "protocol/frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace harlune::protocol {
namespace {

using namespace std::string_literals;

TEST(Frame, EncodeWritesIdBigEndianThenKindThenPayload) {
  // The literal is split because \x02ab would be read as one hex escape.
  EXPECT_EQ(EncodeFrame(0x01020304, KindResponseBody, "ab"), "\x01\x02\x03\x04\x02" "ab"s);
  // High bytes must not pick up sign extension.
  EXPECT_EQ(EncodeFrame(0xfffffffe, KindRequestBody, ""), "\xff\xff\xff\xfe\x01"s);
  auto header = FrameHeader(0x80000001, KindResponseBody);
  EXPECT_EQ(std::string(header.data(), header.size()), "\x80\x00\x00\x01\x02"s);
}

TEST(Frame, DecodeSplitsHeaderAndPayload) {
  std::string bytes = "\xde\xad\xbe\xef\x01\x00\xff payload"s;
  auto f = DecodeFrame(bytes);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->StreamID, 0xdeadbeefu);
  EXPECT_EQ(f->Kind, KindRequestBody);
  EXPECT_EQ(f->Payload, "\x00\xff payload"s);
}

TEST(Frame, DecodeOfExactlyTheHeaderGivesEmptyPayload) {
  // The s suffix keeps the embedded zero bytes, at which a plain C string would end.
  auto f = DecodeFrame("\x00\x00\x00\x07\x02"s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->StreamID, 7u);
  EXPECT_EQ(f->Kind, KindResponseBody);
  EXPECT_TRUE(f->Payload.empty());
}

TEST(Frame, DecodeOfShortInputFails) {
  for (std::string in : {""s, "\x01"s, "\x00\x00\x00\x01"s}) {
    auto f = DecodeFrame(in);
    ASSERT_FALSE(f) << in.size();
    EXPECT_EQ(f.error().message(), "protocol: binary frame shorter than header");
  }
}

TEST(Frame, RoundTripsLargestResponseChunk) {
  std::string payload(kMaxResponseChunk, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
  std::string bytes = EncodeFrame(123456789, KindResponseBody, payload);
  // 65541 is the 5 header bytes plus a chunk of 65536.
  EXPECT_EQ(bytes.size(), 65541u);
  auto f = DecodeFrame(bytes);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->StreamID, 123456789u);
  EXPECT_EQ(f->Payload, payload);
}

}  // namespace
}  // namespace harlune::protocol
