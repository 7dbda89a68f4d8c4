// Network throughput: a 1 GiB download and a 1 GiB upload from and to a
// loopback server through HttpClient and through curl in the same run, the
// peak memory of this process, and 1 GiB sent as 64 KiB binary WebSocket
// messages. Prints one figure per line; never fails.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_tunnel_server.hpp"

namespace {

using namespace harlune;
using Clock = std::chrono::steady_clock;

// A multiple of kMessage: 1,073,741,824 / 65,536 is exactly 16,384. The WebSocket benchmark relies
// on this, because its loop would round the message count up while the count it waits for rounds
// down.
constexpr std::uint64_t kTotal = 1ull << 30;
constexpr std::size_t kMessage = 64 * 1024;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }
// Decimal megabytes, unlike the MiB used for sizes: 2 s gives 1073.74 / 2, about 536.9 MB/s. Zero
// and negative times both give 0, so callers must test for the negative failure value first.
double mbPerSecond(double secs) { return secs > 0 ? static_cast<double>(kTotal) / 1e6 / secs : 0; }

double peakRssMiB() {
  rusage usage{};
  // RUSAGE_SELF leaves child processes out, so the curl runs do not add to this figure.
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// Runs `task` on a fresh loop to its end.
template <class Task>
void runLoop(Task task) {
  // The coroutine refers to captures held in `task`, so `task` has to outlive it. It does, because
  // run() returns only when the loop has no work left.
  asio::io_context io;
  asio::co_spawn(io, task(io.get_executor()), asio::detached);
  io.run();
}

// Seconds for HttpClient to read the whole body, or a negative number on failure.
double downloadWithClient(const std::string& url) {
  // Stays negative unless the full byte count arrives, so each early exit reports failure.
  double elapsed = -1;
  runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Context ctx = Context::root(ex);
    net::HttpClient client(ex);
    net::HttpRequest request;
    request.url = url;
    // The client is new, so the time includes connecting as well as the transfer.
    auto start = Clock::now();
    auto response = co_await client.send(ctx, std::move(request));
    if (!response) {
      std::printf("http download via HttpClient failed: %s\n", response.error().message().c_str());
      co_return;
    }
    std::uint64_t got = 0;
    for (;;) {
      auto piece = co_await response->read(ctx);
      // A read error and the end of the body both leave the loop here; the byte count below tells
      // a full download from a cut one. Pieces are counted and dropped, so the body never builds
      // up in this function.
      if (!piece || piece->empty()) break;
      got += piece->size();
    }
    if (got == kTotal) elapsed = seconds(start);
    else std::printf("http download via HttpClient stopped after %llu bytes\n", static_cast<unsigned long long>(got));
  });
  return elapsed;
}

// 1 GiB of request body in 64 KiB pieces, with its length stated.
class GeneratedBody final : public net::BodySource {
 public:
  std::optional<std::uint64_t> size() const override { return kTotal; }
  asio::awaitable<Result<std::string_view>> read(Context) override {
    // One shared buffer serves each read, and being static it keeps the returned views valid after
    // the coroutine finishes.
    static const std::string fill(kMessage, 'x');
    // The minimum is taken in 64 bits before narrowing, so the cast cannot lose bits. After 16,384
    // full pieces left_ is 0 and the view returned is empty.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, fill.size()));
    left_ -= n;
    co_return std::string_view(fill.data(), n);
  }

 private:
  // Never reset, so an instance can supply the body only once.
  std::uint64_t left_ = kTotal;
};

// Seconds for HttpClient to send the body and read the answer, or negative on failure.
double uploadWithClient(const std::string& url) {
  double elapsed = -1;
  runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Context ctx = Context::root(ex);
    net::HttpClient client(ex);
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = std::make_shared<GeneratedBody>();
    auto start = Clock::now();
    auto response = co_await client.send(ctx, std::move(request));
    if (!response) {
      std::printf("http upload via HttpClient failed: %s\n", response.error().message().c_str());
      co_return;
    }
    auto answer = co_await response->read_all(ctx, 1024);
    // The upload server in main answers 200 only when it counted kTotal bytes, so the status
    // doubles as the completeness check. Time stops after the answer is read, not when the last
    // piece is handed over.
    if (answer && response->status() == 200) elapsed = seconds(start);
    else std::printf("http upload via HttpClient got status %d\n", response->status());
  });
  return elapsed;
}

// Seconds for a curl command line to run, or negative on failure.
double timeCurl(const std::string& command) {
  auto start = Clock::now();
  // The measured time includes starting the shell and the processes in the command. For a pipeline
  // the status is that of its last command.
  int rc = std::system(command.c_str());
  if (rc != 0) {
    std::printf("curl failed or is missing (status %d): %s\n", rc, command.c_str());
    return -1;
  }
  return seconds(start);
}

double uploadWithCurl(const std::string& url) {
  // With -T - curl reads a stream of unknown length from the pipe, whereas GeneratedBody states
  // its size. -X POST replaces the PUT that -T implies, and the empty Expect header stops curl
  // from pausing for a 100 Continue.
  return timeCurl("head -c " + std::to_string(kTotal) + " /dev/zero | curl -s -o /dev/null -X POST -H Expect: -T - " + url);
}

double downloadWithCurl(const std::string& url) { return timeCurl("curl -s -o /dev/null " + url); }

// Seconds until the peer has received every byte, or negative on failure.
double sendOverWebSocket(test::FakeTunnelServer& server) {
  double elapsed = -1;
  runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Context ctx = Context::root(ex);
    auto ws = co_await net::WebSocket::connect(ctx, server.ws_url("/bench"));
    if (!ws) {
      std::printf("websocket connect failed: %s\n", ws.error().message().c_str());
      co_return;
    }
    auto peer = server.wait_peer();
    if (!peer) co_return;
    // Started after the handshake, so unlike the HTTP timings this one leaves connecting out.
    auto start = Clock::now();
    for (std::uint64_t sent = 0; sent < kTotal; sent += kMessage) {
      Error err = co_await (*ws)->write_binary(ctx, std::string(kMessage, 'x'));
      if (err) {
        std::printf("websocket write failed: %s\n", err.message().c_str());
        co_return;
      }
    }
    // A finished write does not show that the peer has the data, so the clock stops only once
    // 16,384 messages are counted there. A timeout leaves the result negative.
    if (peer->wait_messages(kTotal / kMessage, std::chrono::seconds(60))) elapsed = seconds(start);
    // Closing comes after the time is taken and does not affect the figure.
    Error closed = co_await (*ws)->close(ctx, net::kCloseNormal, "done");
    (void)closed;
  });
  return elapsed;
}

// A negative value means no measurement and prints as n/a. `goal` follows the unit directly, so it
// brings its own leading space.
void line(const char* name, double value, const char* unit, const char* goal = "") {
  if (value < 0) {
    std::printf("%s: n/a\n", name);
  } else {
    std::printf("%s: %.3f %s%s\n", name, value, unit, goal);
  }
}

}  // namespace

int main() {
  test::FakeHttpServer http([](const test::RecordedRequest&) {
    test::FakeReply reply;
    reply.generatedBytes = kTotal;
    return reply;
  });
  std::string url = http.url("/download");

  // The transfers run one after another, so HttpClient and curl do not compete with each other.
  double ours = downloadWithClient(url);
  double curl = downloadWithCurl(url);
  line("http download 1 GiB, HttpClient", ours, "s");
  line("http download 1 GiB, curl", curl, "s");
  // The failure value is passed on explicitly; mbPerSecond would turn it into 0, which prints as a
  // real rate.
  line("http download rate, HttpClient", ours < 0 ? -1 : mbPerSecond(ours), "MB/s");
  line("http download rate, curl", curl < 0 ? -1 : mbPerSecond(curl), "MB/s");
  // Below 1 means HttpClient was faster: 1.1 s against 1.0 s prints 1.100. The test on curl also
  // rules out dividing by zero.
  line("ratio HttpClient/curl time", ours < 0 || curl <= 0 ? -1 : ours / curl, "", " (goal <= 1.2)");

  test::FakeHttpServer sink(
      [](const test::RecordedRequest& r) {
        return test::FakeReply::text(r.bodySize == kTotal ? 200 : 400, std::to_string(r.bodySize));
      },
      test::FakeHttpServer::Options{.maxBody = kTotal, .keepBodies = false});
  double up = uploadWithClient(sink.url("/upload"));
  double upCurl = uploadWithCurl(sink.url("/upload"));
  line("http upload 1 GiB, HttpClient", up, "s");
  line("http upload 1 GiB, curl", upCurl, "s");
  line("http upload rate, HttpClient", up < 0 ? -1 : mbPerSecond(up), "MB/s");
  line("ratio HttpClient/curl upload time", up < 0 || upCurl <= 0 ? -1 : up / upCurl, "", " (goal <= 1.2)");

  test::FakeTunnelServer tunnel(test::FakeTunnelServer::Options{.discardMessages = true});
  double ws = sendOverWebSocket(tunnel);
  line("websocket send 1 GiB in 64 KiB binary messages", ws, "s");
  line("websocket send rate", ws < 0 ? -1 : mbPerSecond(ws), "MB/s");
  // Both transfers move kTotal bytes, so the ratio of rates is the inverse ratio of times: 0.5 s
  // for HTTP and 0.8 s for WebSocket give 0.625.
  line("ratio websocket/http download rate", ws <= 0 || ours <= 0 ? -1 : ours / ws, "", " (goal >= 0.5)");
  // Read last because the peak covers the process's whole life up to this call, and so takes in
  // all the transfers above.
  line("peak RSS of this process", peakRssMiB(), "MiB", " (goal <= 16)");
  return 0;
}
