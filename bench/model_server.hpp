// The loopback model server of the benchmarks that hold the tunnel to its
// goals, on a thread of its own (this process's CPU time is nobody's
// figure). It answers:
//
//   GET  /v1/models            the one model, for the agent's discovery
//   POST /v1/completions       `bulkBytes` bytes in one answer
//   POST /v1/chat/completions  a short JSON answer; with "stream":true,
//                              server-sent events, each stamped with the
//                              moment it was written (see StreamRequest)
//   POST /v1/embeddings        any body up to 128 MiB, read at full speed
//                              and answered with its size
//
// The stamps are steady_clock nanoseconds, a clock every process on the
// machine shares, so a caller measures each event's way on receipt.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json.hpp"
#include "net/http_server.hpp"
#include "net/listener.hpp"
#include "support/loop_thread.hpp"

namespace harlune::bench {

inline constexpr std::string_view kBenchModel = "bench-model";
inline constexpr std::string_view kSmallAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","model":"bench-model","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})";
inline constexpr std::string_view kSmallChat = R"({"model":"bench-model","messages":[{"role":"user","content":"hi"}]})";
inline constexpr std::string_view kBulkPrompt = R"({"model":"bench-model","prompt":"big"})";
// The member in each streamed event that carries its stamp.
inline constexpr std::string_view kStampKey = R"("sent":)";

inline std::int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A streamed chat: `events` events, one every `gap` (0: back to back).
struct StreamRequest {
  int events = 0;
  std::chrono::microseconds gap{0};

  std::string body() const {
    return R"({"model":"bench-model","stream":true,"bench":{"events":)" + std::to_string(events) + R"(,"gapUs":)" +
           std::to_string(gap.count()) + R"(},"messages":[{"role":"user","content":"hi"}]})";
  }
};

class ModelServer {
 public:
  explicit ModelServer(std::uint64_t bulkBytes) : bulkBytes_(bulkBytes) {
    options_.maxBodyBytes = 128ull << 20;
    handler_ = [this](net::HttpExchange& ex) { return answer(ex); };
    loop_.call([&] {
      ctx_ = Context::root(loop_.executor());
      auto opened = net::Listener::open(loop_.executor(), net::ListenOptions{});
      if (!opened) return;
      listener_ = std::move(*opened);
      asio::co_spawn(loop_.io(), listener_->run(*ctx_, [this](Context c, net::Stream s, net::PeerAddress a) {
        return net::serve_http(c, std::move(s), a, options_, handler_);
      }), asio::detached);
    });
  }
  ~ModelServer() {
    loop_.call([&] { ctx_->cancel(); });
    loop_.stop();
  }
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  bool ok() const { return listener_ != nullptr; }
  std::uint16_t port() const { return listener_->port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string url(std::string_view pathAndQuery) const { return base() + std::string(pathAndQuery); }

 private:
  asio::awaitable<void> answer(net::HttpExchange& ex) {
    Context c = ex.context();
    const net::HeaderList json = {{"Content-Type", "application/json"}};
    const std::string target = ex.request().target;
    if (ex.request().method == "GET") {
      if (target == "/v1/models") {
        co_await ex.respond(c, 200, json,
                            R"({"object":"list","data":[{"id":")" + std::string(kBenchModel) + R"(","object":"model"}]})");
      } else {
        co_await ex.respond(c, 404, json, R"({"error":{"message":"not found"}})");
      }
      co_return;
    }
    // The body is read to its end; only its start is kept, enough for any
    // small JSON request.
    std::string head;
    std::uint64_t size = 0;
    for (;;) {
      auto piece = co_await ex.read_body(c);
      if (!piece) co_return;
      if (piece->empty()) break;
      size += piece->size();
      if (head.size() < 4096) head.append(piece->substr(0, 4096 - head.size()));
    }
    if (target == "/v1/completions") {
      co_await bulk(ex, c);
    } else if (target == "/v1/embeddings") {
      co_await ex.respond(c, 200, json, R"({"object":"list","bytes":)" + std::to_string(size) + "}");
    } else if (target == "/v1/chat/completions" && head.find(R"("stream":true)") != std::string::npos) {
      co_await stream(ex, c, parseStream(head));
    } else {
      co_await ex.respond(c, 200, json, kSmallAnswer);
    }
  }

  asio::awaitable<void> bulk(net::HttpExchange& ex, Context c) {
    static const std::string block(256 * 1024, 'x');
    const net::HeaderList headers = {{"Content-Type", "application/octet-stream"}};
    if (co_await ex.start(c, 200, headers, bulkBytes_)) co_return;
    for (std::uint64_t left = bulkBytes_; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      if (co_await ex.write(c, std::string_view(block).substr(0, n))) co_return;
      left -= n;
    }
    co_await ex.finish(c);
  }

  // Each event goes out on its own schedule (start + i x gap), so a write
  // that was late does not push the later ones back.
  asio::awaitable<void> stream(net::HttpExchange& ex, Context c, StreamRequest request) {
    const net::HeaderList headers = {{"Content-Type", "text/event-stream"}};
    if (co_await ex.start(c, 200, headers, std::nullopt)) co_return;
    const auto start = std::chrono::steady_clock::now();
    std::string event;
    for (int i = 0; i < request.events; ++i) {
      const auto due = start + i * request.gap;
      if (const auto now = std::chrono::steady_clock::now(); due > now) {
        if (!co_await c.sleep(due - now)) co_return;
      }
      event = R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"tok"}}],)";
      event += kStampKey;
      event += std::to_string(monotonicNanos());
      event += "}\n\n";
      if (co_await ex.write(c, event)) co_return;
    }
    if (co_await ex.write(c, "data: [DONE]\n\n")) co_return;
    co_await ex.finish(c);
  }

  static StreamRequest parseStream(std::string_view body) {
    StreamRequest out;
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return out;
    const auto* bench = parsed->as_object().if_contains("bench");
    if (!bench || !bench->is_object()) return out;
    if (const auto* n = bench->as_object().if_contains("events"); n && n->is_int64()) {
      out.events = static_cast<int>(n->as_int64());
    }
    if (const auto* gap = bench->as_object().if_contains("gapUs"); gap && gap->is_int64()) {
      out.gap = std::chrono::microseconds(gap->as_int64());
    }
    return out;
  }

  std::uint64_t bulkBytes_;
  test::LoopThread loop_;
  std::optional<Context> ctx_;
  std::unique_ptr<net::Listener> listener_;
  net::HttpServerOptions options_;
  net::HttpHandler handler_;
};

// Reads the stamped events of a stream as they arrive: for each, how long
// it took from the server's write to its receipt here, in milliseconds.
class StampReader {
 public:
  // Takes the next piece of the body, received now.
  void feed(std::string_view piece, std::vector<double>& latenciesMs) {
    const std::int64_t now = monotonicNanos();
    pending_.append(piece);
    std::size_t at = 0;
    for (;;) {
      const std::size_t end = pending_.find("\n\n", at);
      if (end == std::string::npos) break;
      const std::string_view event(pending_.data() + at, end - at);
      if (const std::size_t stamp = event.find(kStampKey); stamp != std::string_view::npos) {
        std::int64_t sent = 0;
        const char* first = event.data() + stamp + kStampKey.size();
        if (std::from_chars(first, event.data() + event.size(), sent).ec == std::errc()) {
          latenciesMs.push_back(double(now - sent) / 1e6);
          ++events_;
        }
      }
      at = end + 2;
    }
    pending_.erase(0, at);
  }

  int events() const { return events_; }

 private:
  std::string pending_;
  int events_ = 0;
};

}  // namespace harlune::bench
