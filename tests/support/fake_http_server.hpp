// An HTTP/1.1 server on 127.0.0.1 (ephemeral port) for tests. It runs on a
// thread and io_context of its own, so a test drives the client on another
// loop. Every request goes to a handler that describes the reply: whole,
// chunked with delays, a late head, no answer at all, or a connection closed
// mid-body. The server records every request and counts connections.
//
// Thread rules: the handler runs on the server's thread and must not block;
// every other member may be called from any thread. Waits have a bounded
// time-out so a hung client fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "support/test_tls.hpp"

namespace harlune::test {

using namespace std::chrono_literals;

// The bound every wait on a fake uses unless the test names another.
inline constexpr std::chrono::milliseconds kFakeWait = 5s;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  net::HeaderList headers;  // as received, names spelt as sent
  std::string body;             // empty when the server keeps no bodies
  std::uint64_t bodySize = 0;   // bytes of the body read
  bool complete = true;         // false when the server answered before the body ended
  bool chunked = false;        // the body came with Transfer-Encoding: chunked
  std::uint64_t connection = 0;  // 1-based number of the connection that carried it

  // First value of a header, name matched ignoring case; empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct FakeReply {
  enum class Ending {
    Finish,  // complete the message; the connection stays open for the next request
    Hold,    // send what is described, then keep the connection open and silent
    Stall,   // send what is described, then keep the connection open and read
             // nothing more: a client still sending finds the window shut
    Close,   // send what is described, then close the connection (mid-body when a
             // larger contentLength was declared or chunks were not terminated)
  };

  int status = 200;
  net::HeaderList headers;  // sent as given, after the status line
  // The body, sent with Content-Length (or as declared by contentLength).
  std::string body;
  // When non-empty the body is sent with Transfer-Encoding: chunked, one chunk
  // per element, and `body` is ignored.
  std::vector<std::string> chunks;
  // When non-zero the body is this many bytes streamed from a fixed buffer
  // (large downloads without a large string); `body` and `chunks` are ignored.
  std::uint64_t generatedBytes = 0;
  // With generatedBytes: the body is the byte pattern with this seed
  // (support/byte_pattern.hpp) instead of the fixed letters, so answers to
  // different requests differ and a piece out of place shows.
  std::optional<std::uint64_t> patternSeed;
  // Overrides the Content-Length sent with `body`.
  std::optional<std::uint64_t> contentLength;
  // Neither Content-Length nor chunking: the body ends when the connection closes.
  bool untilClose = false;
  std::chrono::milliseconds headDelay{0};   // wait before sending the head
  std::chrono::milliseconds chunkDelay{0};  // wait before each chunk
  // Runs on the server's loop before chunk i (from 0) is sent; the chunk
  // waits for it. Lets a test release pieces one at a time.
  std::function<boost::asio::awaitable<void>(std::size_t)> beforeChunk;
  // Read the request and never answer; the connection is held, and what
  // else comes on it is read and dropped (with Ending::Stall, left unread).
  bool noAnswer = false;
  bool connectionClose = false;  // send "Connection: close" and close after the reply
  Ending ending = Ending::Finish;

  static FakeReply text(int status, std::string body, std::string contentType = "text/plain");
  static FakeReply json(int status, std::string body);
  // Never answers and reads nothing more: with FakeHttpServer::Options::
  // answerAfterBody, a server that leaves an upload stuck on a full window.
  static FakeReply stall();
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

class FakeHttpServer {
 public:
  struct Options {
    bool tls = false;
    // Certificate and key for TLS; empty uses test_server_identity().
    TestIdentity identity;
    // Requests whose body is larger are answered 413 without calling the handler.
    std::uint64_t maxBody = 64u << 20;
    // False: bodies are read and counted (RecordedRequest::bodySize) but not
    // kept, for uploads of any size.
    bool keepBodies = true;
    // Set: the handler is called, and its reply sent, as soon as the head and
    // this many bytes of the body are read (or the whole body, when shorter),
    // as servers that refuse a request early do. The connection then ends
    // as the reply says: Finish and Close close it at once with the rest of
    // the body unread, Stall keeps it open unread, Hold drains it until the
    // client closes.
    std::optional<std::uint64_t> answerAfterBody;
  };

  // Starts listening at once. A missing handler answers 200 "ok".
  explicit FakeHttpServer(FakeHandler handler = {});
  FakeHttpServer(FakeHandler handler, Options options);
  ~FakeHttpServer();  // closes every connection and joins the thread
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  void set_handler(FakeHandler handler);

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https with TLS), without a trailing slash.
  std::string base_url() const;
  std::string url(std::string_view pathAndQuery) const { return base_url() + std::string(pathAndQuery); }
  // PEM of the CA that signed the TLS certificate (give it to HttpOptions.extraCaPem).
  const std::string& ca_pem() const;

  std::uint64_t connections() const;       // accepted since start
  std::uint64_t open_connections() const;  // currently open
  std::uint64_t requests() const;          // requests read since start
  std::vector<RecordedRequest> recorded() const;
  std::optional<RecordedRequest> last_request() const;

  // Waits until at least `n` requests were read.
  ::testing::AssertionResult wait_requests(std::size_t n, std::chrono::milliseconds limit = kFakeWait) const;
  // Waits until exactly `n` connections are open (0: the client closed them all).
  ::testing::AssertionResult wait_open_connections(std::uint64_t n, std::chrono::milliseconds limit = kFakeWait) const;
  // Waits until connection `number` (RecordedRequest::connection) has
  // ended, whichever side closed it.
  ::testing::AssertionResult wait_connection_closed(std::uint64_t number,
                                                    std::chrono::milliseconds limit = kFakeWait) const;

  // Closes every open connection, as a server whose keep-alive ran out, and
  // waits until they are gone.
  ::testing::AssertionResult close_connections(std::chrono::milliseconds limit = kFakeWait);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A loopback port with nothing listening: a socket was bound to it and closed.
std::uint16_t refused_port();

// A loopback listener that never accepts and whose accept queue is full, so
// a new connection attempt to it stays unanswered (the kernel drops its SYN)
// until the caller gives up: the way to provoke a connect time-out without
// leaving 127.0.0.1.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  std::uint16_t port() const { return port_; }
  // False when the queue could not be filled on this system.
  bool stalled() const { return stalled_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
  bool stalled_ = false;
};

}  // namespace harlune::test
