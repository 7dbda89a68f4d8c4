// An agent that abuses the relay: it holds a valid agent token, answers a
// request and then floods the answer with thousands of one-byte frames to a
// caller that reads nothing. The relay must keep its memory to the stream's
// buffer (each queued piece counted at what it costs, not at its one byte),
// cut that stream, and go on serving the other callers meanwhile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "e2e/faults_fixture.hpp"
#include "net/websocket.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "protocol/tunnel_server.hpp"
#include "support/emulation.hpp"
#include "support/loopback_clients.hpp"
#include "support/process_stats.hpp"

namespace harlune::e2e {
namespace {

namespace ts = protocol::tunnel_server;

constexpr std::string_view kHostileModel = "hostile-model";

// The in-process agent: a WebSocket client that speaks just enough of the
// protocol to be routed a request, and records what the relay tells it.
class HostileAgent {
 public:
  explicit HostileAgent(Context ctx) : ctx_(std::move(ctx)) {}

  asio::awaitable<std::string> Connect(std::string relayURL) {
    net::WebSocketOptions options;
    options.headers = {{std::string(ts::kHeaderToken), std::string(kAgentToken)},
                       {std::string(ts::kHeaderMachineID), "hostile-machine"},
                       {std::string(ts::kHeaderMachineName), "hostile"},
                       {std::string(ts::kHeaderCLIVersion), "0.0.1"}};
    options.maxMessageSize = protocol::kMaxMessageBytes;
    std::string url = "ws://" + relayURL.substr(relayURL.find("://") + 3) + std::string(ts::kConnectPath);
    auto ws = co_await net::WebSocket::connect(ctx_, url, options);
    if (!ws) co_return "connect: " + ws.error().message();
    ws_ = std::move(*ws);
    protocol::Hello hello;
    hello.MachineID = "hostile-machine";
    hello.MachineName = "hostile";
    if (Error err = co_await ws_->write_text(ctx_, protocol::Encode(hello))) co_return "hello: " + err.message();
    auto ack = co_await ws_->read(ctx_);
    if (!ack) co_return "hello_ack: " + ack.error().message();
    if (ack->data.find(protocol::kTypeHelloAck) == std::string::npos) co_return "not a hello_ack: " + ack->data;
    protocol::Providers providers;
    providers.List.push_back(protocol::Provider{.ProviderID = "hostile-provider",
                                                .Dialects = {"openai"},
                                                .Label = "hostile",
                                                .Models = {{std::string(kHostileModel), true}}});
    if (Error err = co_await ws_->write_text(ctx_, protocol::Encode(providers))) co_return "providers: " + err.message();
    asio::co_spawn(ctx_.executor(), readLoop(), asio::detached);
    co_return std::string("ok");
  }

  // Waits for the relay's req_start; answers it with a head and then
  // `frames` body frames of `size` bytes as fast as the connection takes
  // them.
  asio::awaitable<std::string> Flood(std::uint64_t frames, std::size_t size) {
    while (!stream_ && !closed_) {
      if (!co_await ctx_.sleep(10ms)) co_return std::string("cancelled");
    }
    if (!stream_) co_return std::string("closed before a request came");
    protocol::ResStart head;
    head.StreamID = *stream_;
    head.Status = 200;
    head.Headers = {{"content-type", "text/event-stream"}};
    if (Error err = co_await ws_->write_text(ctx_, protocol::Encode(head))) co_return "res_start: " + err.message();
    const std::string payload(size, 'x');
    for (std::uint64_t i = 0; i < frames; ++i) {
      // A relay that has had enough may close the whole connection.
      if (co_await ws_->write_binary(ctx_, protocol::EncodeFrame(*stream_, protocol::KindResponseBody, payload))) break;
      ++sent_;
    }
    co_return std::string("ok");
  }

  std::uint64_t sent() const { return sent_; }
  bool cancelled() const { return cancelled_; }
  bool closed() const { return closed_; }

 private:
  asio::awaitable<void> readLoop() {
    for (;;) {
      auto message = co_await ws_->read(ctx_);
      if (!message) break;
      if (message->binary) continue;  // request body frames
      auto type = protocol::PeekType(message->data);
      if (!type) continue;
      if (*type == protocol::kTypeReqStart) {
        if (auto start = protocol::Decode<protocol::ReqStart>(message->data); start && !stream_) stream_ = start->StreamID;
      } else if (*type == protocol::kTypeCancel) {
        auto ref = protocol::Decode<protocol::StreamRef>(message->data);
        if (ref && stream_ && ref->StreamID == *stream_) cancelled_ = true;
      }
    }
    closed_ = true;
  }

  Context ctx_;
  std::unique_ptr<net::WebSocket> ws_;
  std::optional<std::uint32_t> stream_;
  std::uint64_t sent_ = 0;
  bool cancelled_ = false;
  bool closed_ = false;
};

TEST_F(FaultTest, AnAgentFloodingACallerThatDoesNotReadIsCutWithinTheStreamBuffer) {
  // A relay that counted each queued piece at its few bytes of payload would
  // hold a million pieces of some forty bytes each before cutting: far above
  // the bound below.
  // Slow builds send fewer frames, so their buffer is the smallest the
  // relay takes: the frames must still overflow it.
  const bool slow = MemoryUnmeasurable();
  const std::uint64_t kBuffer = slow ? 64 * 1024 : 1 * kMiB;
  constexpr std::uint64_t kMargin = 16 * kMiB;
  // Slow builds send fewer, somewhat larger frames (still far below what
  // the relay collects rather than queues one by one), so that the flood
  // still outgrows the buffer and whatever the sockets take on the way.
  // In all the flood must outgrow what the kernel may take on the way too:
  // the relay's send buffer to the caller grows up to 4 MiB on Linux
  // (tcp_wmem), and a flood smaller than that could fit without a cut.
  const std::uint64_t frames = slow ? 100'000 : 2'000'000;
  const std::size_t frameBytes = slow ? 64 : 4;
  relaySettings.streamBufferBytes = kBuffer;
  StartRelay();
  Agent& agent = StartAgent();
  HostileAgent hostile(root);
  ASSERT_EQ(Run(hostile.Connect(relayURL)), "ok");
  ASSERT_TRUE(WaitFor(
      [&] { return Call("GET", agent.publicURL + "/v1/models", Auth()).body.find(kHostileModel) != std::string::npos; },
      "the relay to list the hostile agent's model"));
  ASSERT_TRUE(WaitServed(agent));
  const auto idle = test::resident_bytes(relay->pid());
  ASSERT_TRUE(idle);
  const bool peakReset = test::reset_peak_resident(relay->pid());

  // The caller sends its request and never reads; its receive buffer is tiny,
  // so the relay holds (or drops) nearly everything the agent sends.
  const std::string body = R"({"model":")" + std::string(kHostileModel) + R"(","stream":true,"messages":[]})";
  const std::string request = "POST /e/acme/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              std::string(kApiKey) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  int stalled = test::connect_from("127.0.0.1", relayPort, 4096);
  ASSERT_GE(stalled, 0) << std::strerror(errno);
  ASSERT_TRUE(test::send_all(stalled, request));

  // Meanwhile other callers of the workspace are served, and the relay's
  // resident set is sampled.
  std::uint64_t sampledPeak = *idle;
  std::vector<std::string> others;
  bool flooding = true;
  auto sample = [&]() -> asio::awaitable<std::string> {
    while (flooding) {
      // Not in the loop's condition: g++ 12 miscompiles a co_await there.
      bool slept = co_await root.sleep(20ms);
      if (!slept) break;
      if (auto rss = test::resident_bytes(relay->pid())) sampledPeak = std::max(sampledPeak, *rss);
    }
    co_return std::string("ok");
  };
  auto serve = [&]() -> asio::awaitable<std::string> {
    while (flooding) {
      test::Fetched got =
          co_await test::fetch_all(client, root, Post(agent, "/v1/chat/completions", std::string(kSmallChat)));
      others.push_back(got.error ? got.error.message() : std::to_string(got.status));
    }
    co_return std::string("ok");
  };
  auto flood = [&]() -> asio::awaitable<std::string> {
    std::string result = co_await hostile.Flood(frames, frameBytes);
    flooding = false;
    co_return result;
  };
  std::vector<asio::awaitable<std::string>> tasks;
  tasks.push_back(flood());
  tasks.push_back(sample());
  tasks.push_back(serve());
  std::vector<std::string> results = RunAll(std::move(tasks), 3 * kStep);
  EXPECT_EQ(results[0], "ok") << "the flood";
  EXPECT_TRUE(hostile.sent() == frames || hostile.closed())
      << "the relay stopped reading the agent's connection after " << hostile.sent() << " frames";
  EXPECT_FALSE(others.empty());
  for (const std::string& status : others) EXPECT_EQ(status, "200") << "another caller during the flood";

  // The stream was cut: the agent was told to cancel it (or lost its
  // connection), and the caller's answer ends without its last chunk.
  EXPECT_TRUE(WaitFor([&] { return hostile.cancelled() || hostile.closed(); }, "the relay to cut the flooded stream"));
  test::Drained drained = test::drain_until_closed(stalled, kStep);
  ::close(stalled);
  EXPECT_TRUE(drained.closed) << "the relay kept the stalled caller's connection";
  EXPECT_THAT(drained.bytes, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_FALSE(drained.bytes.ends_with("\r\n0\r\n\r\n")) << "the cut answer looks complete";

  EXPECT_TRUE(WaitServed(agent));

  // A sanitizer's quarantine or an emulator's code cache grows the process
  // on its own: the bound holds for the program as it ships.
  if (MemoryUnmeasurable()) {
    RecordProperty("memoryBound", "not checked under a sanitizer or an emulator");
    return;
  }
  std::uint64_t peak = sampledPeak;
  if (auto hwm = test::peak_resident_bytes(relay->pid()); hwm && peakReset) peak = std::max(peak, *hwm);
  EXPECT_LE(peak, *idle + kBuffer + kMargin) << "idle " << (*idle >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
}

}  // namespace
}  // namespace harlune::e2e
