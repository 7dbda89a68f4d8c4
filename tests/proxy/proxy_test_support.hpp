// Test doubles around Proxy.Do: a sink that records every call in order and
// can fail or hold them, request bodies fed piece by piece, and a way to run
// Do beside the test's own steps on one loop.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "proxy/proxy.hpp"

namespace harlune::proxy::test {

using namespace std::chrono_literals;

// The bound on every wait of these tests.
inline constexpr std::chrono::milliseconds kWait = 5s;

class RecordingSink final : public Sink {
 public:
  explicit RecordingSink(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Every call in order: "Start 200", "Write <bytes>", "End", "Fail <code>: <message>".
  std::vector<std::string> calls;
  int status = 0;
  Headers headers;
  std::string body;  // all Write bytes

  // Failures to return: from Start, from the Write numbered `failWriteAt`
  // (1-based), from End.
  Error startError;
  Error writeError;
  std::size_t failWriteAt = 0;
  Error endError;
  // While set, each Write waits inside the call until release_write().
  bool holdWrites = false;

  asio::awaitable<Error> End() override;
  asio::awaitable<void> Fail(std::string code, std::string message) override;
  asio::awaitable<Error> Start(int statusCode, const Headers& fields) override;
  asio::awaitable<Error> Write(std::string_view bytes) override;

  std::size_t writes() const;
  bool in_write() const { return inWrite_; }
  void release_write();

  // Waits until `pred` holds, re-checking after each sink call and notify().
  // False when `limit` passed first.
  asio::awaitable<bool> wait_until(std::function<bool()> pred, std::chrono::milliseconds limit = kWait);
  void notify();

 private:
  asio::any_io_executor executor_;
  asio::steady_timer* waiter_ = nullptr;
  asio::steady_timer* writeHold_ = nullptr;
  bool inWrite_ = false;
  bool writeReleased_ = false;
};

// A request body handed out in the given pieces, of unknown length (as the
// tunnel delivers it), then `generated` bytes in 64 KiB pieces.
class PiecesBody final : public net::BodySource {
 public:
  explicit PiecesBody(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  static std::shared_ptr<PiecesBody> generated(std::uint64_t bytes, std::vector<std::string> first = {});

  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  asio::awaitable<Result<std::string_view>> read(Context ctx) override;

  std::uint64_t bytesRead = 0;
  // After the last piece, wait for the context to end instead of ending the
  // body, like a relayed body whose end never comes.
  bool stallAtEnd = false;
  // Called after every read.
  std::function<void()> onRead;

 private:
  std::deque<std::string> pieces_;
  std::string current_;
  std::uint64_t generated_ = 0;
};

// One Do running beside the test's coroutine.
struct Running {
  std::optional<Outcome> outcome;
  bool done() const { return outcome.has_value(); }
};

// Starts `proxy.Do(...)` on `ctx`'s loop; `running` gets its outcome and
// `sink` is notified when it returns. Both must outlive the call.
std::shared_ptr<Running> start_do(const Proxy& proxy, Context ctx, std::string base, std::string method,
                                  std::string path, Headers headers, std::shared_ptr<net::BodySource> body,
                                  RecordingSink& sink);

}  // namespace harlune::proxy::test
