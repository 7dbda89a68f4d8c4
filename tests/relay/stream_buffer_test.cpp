// What a relayed answer may hold while its caller does not keep up: pieces
// charged at what they hold, small payloads collected, the window of a
// flow-controlled stream, and the minimum rate of a long upload.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "protocol/frame.hpp"
#include "relay/relay_stream.hpp"
#include "relay/upload_pace.hpp"

namespace harlune::relay {
namespace {

std::string frameOf(std::size_t payload) {
  return protocol::EncodeFrame(1, protocol::KindResponseBody, std::string(payload, 'x'));
}

class StreamBuffer : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(StreamBuffer, TinyFramesCostWhatTheyCarry) {
  constexpr std::uint64_t kLimit = 256 * 1024;
  RelayStream stream(io.get_executor(), 1, kLimit);
  std::uint64_t pushed = 0;
  // A hostile agent's one-byte frames, each its own WebSocket message.
  while (stream.Push(frameOf(1), protocol::kFrameHeaderSize)) {
    ++pushed;
    ASSERT_LT(pushed, 10 * kLimit) << "the bound never held";
  }
  // Nearly the whole bound went to payload, not to messages and their
  // bookkeeping, and what was charged stayed within the bound.
  EXPECT_GT(pushed, kLimit * 9 / 10);
  EXPECT_LE(stream.Held, kLimit);
  std::string got;
  while (!stream.Pieces.empty()) {
    auto piece = stream.Take();
    got += piece.bytes();
    stream.Written(piece.cost(), piece.bytes().size());
  }
  EXPECT_EQ(got, std::string(pushed, 'x'));
  EXPECT_EQ(stream.Held, 0u);
}

TEST_F(StreamBuffer, LargeFramesAreChargedTheMessageTheyArrivedIn) {
  constexpr std::uint64_t kLimit = 1 << 20;
  RelayStream stream(io.get_executor(), 1, kLimit);
  std::string big = frameOf(64 * 1024);
  big.reserve(256 * 1024);  // as a message read into a grown buffer may be
  std::uint64_t capacity = big.capacity();
  ASSERT_TRUE(stream.Push(std::move(big), protocol::kFrameHeaderSize));
  EXPECT_GE(stream.Held, capacity);
  // Four such messages would hold more than the bound: the fourth is refused
  // although its payload alone would fit.
  for (int i = 0; i < 2; ++i) {
    std::string more = frameOf(64 * 1024);
    more.reserve(256 * 1024);
    ASSERT_TRUE(stream.Push(std::move(more), protocol::kFrameHeaderSize));
  }
  std::string fourth = frameOf(64 * 1024);
  fourth.reserve(256 * 1024);
  EXPECT_FALSE(stream.Push(std::move(fourth), protocol::kFrameHeaderSize));
  EXPECT_EQ(stream.Pieces.size(), 3u);
  EXPECT_EQ(stream.BytesOut, 3u * 64 * 1024);
}

TEST_F(StreamBuffer, AFlowControlledStreamIsBoundByItsWindowAndGivesCreditAsBytesLeave) {
  constexpr std::uint64_t kWindow = 256 * 1024;
  RelayStream stream(io.get_executor(), 1, kWindow, kWindow);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(stream.Push(frameOf(64 * 1024), protocol::kFrameHeaderSize)) << i;
  // The agent went past its credit: refused, whatever room memory has.
  EXPECT_FALSE(stream.Push(frameOf(1), protocol::kFrameHeaderSize));

  std::uint64_t credit = 0;
  while (!stream.Pieces.empty()) {
    auto piece = stream.Take();
    credit += stream.Written(piece.cost(), piece.bytes().size());
  }
  EXPECT_EQ(credit, kWindow);  // everything taken went back as credit
  EXPECT_TRUE(stream.Push(frameOf(64 * 1024), protocol::kFrameHeaderSize));
}

TEST(UploadPace, EachWindowMustBringItsShare) {
  using namespace std::chrono_literals;
  const auto t0 = UploadPace::Clock::time_point{} + 1h;
  struct Arrival {
    std::chrono::milliseconds at;
    std::uint64_t bytes;
    bool ok = true;
  };
  struct Case {
    const char* name;
    std::uint64_t minRate;
    std::vector<Arrival> arrivals;
  } cases[] = {
      {"steady at the rate", 1000, {{500ms, 500}, {1000ms, 500}, {1500ms, 500}, {2000ms, 500}, {2500ms, 500}}},
      {"a burst early covers its window only", 1000, {{100ms, 5000}, {1100ms, 10}, {2100ms, 10, false}}},
      {"too little by the window's end", 1000, {{900ms, 998}, {1000ms, 1, false}}},
      {"the last piece arrives as the window ends", 1000, {{900ms, 999}, {1000ms, 1}}},
      {"silence across two windows", 1000, {{500ms, 1000}, {2500ms, 1000, false}}},
      {"no minimum", 0, {{100ms, 1}, {60000ms, 1}}},
  };
  for (const auto& c : cases) {
    UploadPace pace(c.minRate, 1s, t0);
    for (const auto& a : c.arrivals) {
      EXPECT_EQ(pace.Arrived(a.bytes, t0 + a.at), a.ok) << c.name << " at " << a.at.count() << "ms";
    }
  }
}

}  // namespace
}  // namespace harlune::relay
