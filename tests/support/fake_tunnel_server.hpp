// A WebSocket server on 127.0.0.1 (ephemeral port) playing the tunnel server
// in tests. It runs on a thread and io_context of its own. Each accepted
// connection becomes a Peer the test drives: send text and binary messages,
// ping, close with a code and reason, drop the TCP connection, and receive
// what the client sent through queues whose waits are bounded.
//
// Handshakes are recorded (target and headers) and answered with 101, or
// refused with any HTTP status and body. Requests that are not WebSocket
// upgrades go to the HTTP API (api()) on the same port. Any thread may call
// any member.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_tunnel_api.hpp"
#include "support/test_tls.hpp"

namespace harlune::test {

struct HandshakeRecord {
  std::string target;       // path and query of the upgrade request
  net::HeaderList headers;  // as received
  std::string header(std::string_view name) const;  // first value, ignoring case
  bool has_header(std::string_view name) const;
};

struct FakeWsMessage {
  bool binary = false;
  std::string data;
};

// How a connection ended as the server saw it.
struct FakeWsClose {
  int code = 0;         // the client's close code; 1006 when it dropped without a close frame
  std::string reason;
};

class FakeTunnelServer {
 public:
  struct Options {
    bool tls = false;
    TestIdentity identity;  // empty uses test_server_identity()
    // Peers count incoming messages and bytes but keep nothing (benchmarks).
    bool discardMessages = false;
    // Peers start reading at once. Without reading, control frames from the
    // client (pings) go unanswered until Peer::start_reading().
    bool readOnAccept = true;
    std::size_t maxMessage = 64u << 20;
  };

  class Peer {
   public:
    virtual ~Peer() = default;
    virtual const HandshakeRecord& handshake() const = 0;

    virtual void send_text(std::string data) = 0;
    virtual void send_binary(std::string data) = 0;
    virtual void ping(std::string payload = {}) = 0;
    // Starts the close handshake with this code and reason.
    virtual void close(int code, std::string reason) = 0;
    // Drops the TCP connection without a close frame.
    virtual void drop() = 0;
    virtual void start_reading() = 0;

    // The next message the client sent, or nullopt after `limit` (or when the
    // connection ended and nothing is left).
    virtual std::optional<FakeWsMessage> receive(std::chrono::milliseconds limit = kFakeWait) = 0;
    // Waits until the connection ended; how it ended.
    virtual std::optional<FakeWsClose> wait_closed(std::chrono::milliseconds limit = kFakeWait) = 0;
    // Waits until at least `n` pongs arrived (answers to ping()).
    virtual ::testing::AssertionResult wait_pongs(std::uint64_t n, std::chrono::milliseconds limit = kFakeWait) = 0;
    // Waits until at least `n` pings from the client arrived.
    virtual ::testing::AssertionResult wait_pings(std::uint64_t n, std::chrono::milliseconds limit = kFakeWait) = 0;
    // Waits until the messages received reach `n`.
    virtual ::testing::AssertionResult wait_messages(std::uint64_t n, std::chrono::milliseconds limit = kFakeWait) = 0;

    virtual std::uint64_t messages_received() const = 0;
    virtual std::uint64_t bytes_received() const = 0;
    virtual std::uint64_t pings_received() const = 0;
  };

  FakeTunnelServer();
  explicit FakeTunnelServer(Options options);
  ~FakeTunnelServer();  // drops every connection and joins the thread
  FakeTunnelServer(const FakeTunnelServer&) = delete;
  FakeTunnelServer& operator=(const FakeTunnelServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>" ("wss" with TLS) followed by `path`.
  std::string ws_url(std::string_view path = "/") const;
  // "http://127.0.0.1:<port>" ("https" with TLS): the server URL to give
  // the agent, from which it derives both the API and the WebSocket URL.
  std::string base_url() const;
  // The HTTP API served on the same port.
  FakeTunnelApi& api();
  const std::string& ca_pem() const;

  // Later handshakes are refused with this status, headers and body.
  void refuse_handshakes(int status, std::string body = {}, net::HeaderList headers = {});
  // Later handshakes are accepted (the default).
  void accept_handshakes();
  // Later handshakes are read and never answered.
  void hold_handshakes();

  std::uint64_t connections() const;  // TCP connections accepted
  std::vector<HandshakeRecord> handshakes() const;
  ::testing::AssertionResult wait_handshakes(std::size_t n, std::chrono::milliseconds limit = kFakeWait) const;

  // The next connection whose handshake was accepted, in order of acceptance.
  std::shared_ptr<Peer> wait_peer(std::chrono::milliseconds limit = kFakeWait);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace harlune::test
