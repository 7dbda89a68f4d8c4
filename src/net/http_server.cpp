#include "net/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <span>

#include "base/event.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "net/io_error.hpp"
#include "net/request_writer.hpp"
#include "net/websocket_upgrade.hpp"

namespace harlune::net {

namespace http = boost::beast::http;
namespace beast = boost::beast;

namespace {

using Parser = http::request_parser<http::buffer_body>;

// Each body read hands out up to this much; large uploads then cost few
// system calls.
constexpr std::size_t kRequestBodyPiece = 64 * 1024;
// What the watch for a departing caller reads at most (bytes of a pipelined
// request, kept for the next round).
constexpr std::size_t kWatchBytes = 4096;
// A body the handler left unread is read and dropped up to this size so the
// connection can be kept; a larger rest closes it.
constexpr std::uint64_t kDrainLimit = 64 * 1024;

// Chunked framing. Named constants: g++ 12 fails on a string literal inside
// a co_await expression ("array used as initializer").
constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Fields the server sets itself or that describe one connection only.
bool serverOwned(std::string_view name) {
  for (std::string_view owned : {"connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding",
                                 "upgrade", "content-length"}) {
    if (text::equal_fold(name, owned)) return true;
  }
  return false;
}

std::string reasonOf(int status) {
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return reason.empty() || reason == "<unknown-status>" ? std::string("Status") : std::string(reason);
}

Error callerGone() {
  static const Error err = Error::make("caller closed the connection");
  return err;
}

Error notStarted() {
  static const Error err = Error::make("http server: response not started");
  return err;
}

Error alreadyStarted() {
  static const Error err = Error::make("http server: response already started");
  return err;
}

}  // namespace

std::string error_json(std::string_view message) {
  boost::json::object inner;
  inner["message"] = message;
  boost::json::object outer;
  outer["error"] = std::move(inner);
  return json::write(outer);
}

std::string_view ServerRequest::header(std::string_view name) const {
  const std::string* value = find_header(headers, name);
  return value ? std::string_view(*value) : std::string_view{};
}

namespace {

// One connection: the stream, the bytes read past the current head, and the
// watch that notices a caller leaving while its answer is being prepared.
struct Conn {
  Conn(Stream s, PeerAddress p, const HttpServerOptions& o, asio::any_io_executor e)
      : stream(std::move(s)), peer(std::move(p)), options(o), executor(std::move(e)) {}

  Stream stream;
  beast::flat_buffer buffer;
  PeerAddress peer;
  const HttpServerOptions& options;
  asio::any_io_executor executor;
  bool open = true;  // false once closed or handed over

  // The limit on writes, one timer for the connection: a timer armed and
  // cancelled per write would cost that for every event of a token stream.
  // Armed for the write in progress when none is; when it fires early (the
  // write it was armed for is over) it re-arms for the write in progress.
  struct WriteWatch {
    explicit WriteWatch(asio::any_io_executor e) : timer(std::move(e)) {}
    asio::steady_timer timer;
    bool armed = false;
    int writing = 0;                   // writes in progress
    Context::Clock::time_point since;  // when the oldest write in progress started
    Error timedOut;                    // set when a write passed the limit
  };
  std::shared_ptr<WriteWatch> writeWatch = std::make_shared<WriteWatch>(executor);

  bool watching = false;
  std::shared_ptr<Event> watchDone;
  boost::system::error_code watchError;
  std::optional<Context> active;  // the exchange being served

  void close() {
    open = false;
    stream.close();
  }

  // Reads in the background once a request has been read whole: an end of
  // stream then means the caller went away, and ends the exchange. Bytes
  // that arrive instead belong to the next request and are kept.
  void startWatch() {
    if (watching || !open || buffer.size() > 0) return;
    watching = true;
    watchDone = std::make_shared<Event>(executor);
    asio::co_spawn(executor, watch(watchDone), asio::detached);
  }

  asio::awaitable<void> watch(std::shared_ptr<Event> done) {
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kWatchBytes), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    watchError = ec;
    watching = false;
    if (ec && active) active->cancel(callerGone());
    done->set();
  }

  // Waits for a running watch to end; the caller makes sure it will (by
  // closing the stream or by a time limit that does).
  asio::awaitable<void> joinWatch() {
    if (!watchDone) co_return;
    auto done = watchDone;
    co_await done->wait(Context::root(executor));
  }

  // Waits, at most the idle time-out, until bytes of a next request are
  // there. False when the caller closed or the time passed.
  asio::awaitable<bool> awaitRequest(const Context& ctx) {
    if (buffer.size() > 0) co_return true;
    Context ictx = ctx.with_timeout(options.idleTimeout);
    auto sub = ictx.on_done([this] { close(); });
    if (watching) {
      co_await joinWatch();
      co_return open && !watchError && buffer.size() > 0;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kWatchBytes), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    co_return open && n > 0;
  }

  void armWriteWatch() {
    WriteWatch& w = *writeWatch;
    if (w.armed || w.writing == 0) return;
    w.armed = true;
    w.timer.expires_at(w.since + options.idleTimeout);
    w.timer.async_wait([this, weak = std::weak_ptr<WriteWatch>(writeWatch)](const boost::system::error_code& ec) {
      auto watch = weak.lock();
      if (!watch) return;  // the connection is gone
      watch->armed = false;
      if (ec || watch->writing == 0) return;
      if (Context::Clock::now() - watch->since >= options.idleTimeout) {
        watch->timedOut = timeout_error("http server: write timed out");
        close();
        return;
      }
      armWriteWatch();
    });
  }

  // Counts one write as in progress, from construction to destruction.
  struct WriteInProgress {
    explicit WriteInProgress(Conn& c) : conn(c) {
      if (conn.writeWatch->writing++ == 0) conn.writeWatch->since = Context::Clock::now();
      conn.armWriteWatch();
    }
    ~WriteInProgress() { --conn.writeWatch->writing; }
    WriteInProgress(const WriteInProgress&) = delete;
    WriteInProgress& operator=(const WriteInProgress&) = delete;
    Conn& conn;
  };

  // Writes all of `buffers` within the idle time-out, ending early with
  // either context. Any failure closes the connection.
  template <class Buffers>
  asio::awaitable<Error> writeAll(const Context& ctx, const Context& exchange, const Buffers& buffers) {
    if (!open) co_return Error::make("http server: connection closed");
    if (ctx.done()) co_return ctx.cause();
    if (exchange.done()) co_return exchange.cause();
    if (writeWatch->timedOut) co_return writeWatch->timedOut;
    auto a = ctx.on_done([this] { close(); });
    auto b = exchange.on_done([this] { close(); });
    boost::system::error_code ec;
    {
      WriteInProgress counted(*this);
      auto [wec, n] = co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
      ec = wec;
    }
    // The time-out closed the connection, which also ends the exchange's
    // context: the time-out is the cause to report.
    if (writeWatch->timedOut) co_return writeWatch->timedOut;
    if (ctx.done()) co_return ctx.cause();
    if (exchange.done()) co_return exchange.cause();
    if (ec) {
      close();
      Error err = io_error("write", ec);
      exchange.cancel(err);
      co_return err;
    }
    co_return Error{};
  }

  // An answer of the server's own, after which the connection closes.
  asio::awaitable<void> refuse(const Context& ctx, int status, std::string_view message) {
    std::string body = error_json(message);
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
    if (!options.serverName.empty()) out += "Server: " + options.serverName + "\r\n";
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
    co_await writeAll(ctx, ctx, asio::buffer(out));
  }
};

}  // namespace

struct HttpExchange::Impl {
  Impl(Conn& c, ServerRequest r, std::unique_ptr<Parser> p, Context x)
      : conn(c), request(std::move(r)), parser(std::move(p)), ctx(std::move(x)) {
    expectContinue = text::equal_fold(request.header("expect"), "100-continue") && request.has_body();
    bodyDone = !request.has_body() || parser->is_done();
    keepAlive = parser->keep_alive();
  }

  Conn& conn;
  ServerRequest request;
  std::unique_ptr<Parser> parser;
  Context ctx;

  bool bodyDone = false;
  bool expectContinue = false;
  bool sentContinue = false;
  Error bodyError;
  std::unique_ptr<char[]> piece;
  std::size_t pieceSize = 0;

  bool keepAlive = true;
  bool started = false;
  bool finished = false;
  // A head start() was asked to hold: it goes out with the first body write.
  std::string heldHead;
  bool noBody = false;    // HEAD, 1xx, 204, 304
  bool chunked = false;
  std::optional<std::uint64_t> length;
  std::uint64_t written = 0;
  bool takenOver = false;

  asio::awaitable<Result<std::string_view>> readBody(const Context& opCtx) {
    if (bodyError) co_return fail(bodyError);
    if (bodyDone) co_return std::string_view{};
    if (expectContinue && !sentContinue && !started) {
      sentContinue = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (Error err = co_await conn.writeAll(opCtx, ctx, asio::buffer(kContinue))) {
        bodyError = err;
        co_return fail(err);
      }
    }
    if (!piece) {
      // A body of known length gets a piece (and read buffer) no larger
      // than itself: a server holding a thousand small requests at once
      // would otherwise keep 128 KiB for each.
      pieceSize = static_cast<std::size_t>(std::min<std::uint64_t>(request.contentLength.value_or(kRequestBodyPiece), kRequestBodyPiece));
      pieceSize = std::max<std::size_t>(pieceSize, 1);
      piece = std::make_unique<char[]>(pieceSize);
      // The parser reads no more than the buffer has room for.
      if (conn.buffer.capacity() < pieceSize) conn.buffer.reserve(pieceSize);
    }
    auto& body = parser->get().body();
    for (;;) {
      if (opCtx.done() || ctx.done()) {
        bodyError = opCtx.done() ? opCtx.cause() : ctx.cause();
        conn.close();
        co_return fail(bodyError);
      }
      body.data = piece.get();
      body.size = pieceSize;
      Context rctx = opCtx.with_timeout(conn.options.idleTimeout, timeout_error("http server: body read timed out"));
      auto a = rctx.on_done([this] { conn.close(); });
      auto b = ctx.on_done([this] { conn.close(); });
      auto [ec, n] = co_await http::async_read_some(conn.stream, conn.buffer, *parser, asio::as_tuple(asio::use_awaitable));
      if (ec == http::error::need_buffer) ec = {};
      std::size_t got = pieceSize - body.size;
      if (rctx.done() || ctx.done()) {
        bodyError = ctx.done() ? ctx.cause() : rctx.cause();
        conn.close();
        co_return fail(bodyError);
      }
      if (ec == http::error::body_limit) {
        bodyError = Error::with(BodyTooLargeKind{}, "request body exceeds " + std::to_string(conn.options.maxBodyBytes) +
                                                        " bytes");
        keepAlive = false;
        co_return fail(bodyError);
      }
      if (ec) {
        bodyError = io_error("read", ec);
        conn.close();
        ctx.cancel(callerGone());
        co_return fail(bodyError);
      }
      if (parser->is_done()) {
        bodyDone = true;
        conn.startWatch();
      }
      if (got > 0) co_return std::string_view(piece.get(), got);
      if (bodyDone) co_return std::string_view{};
    }
  }

  // The head as text; `bodyLength` is what respond() sends at once.
  Result<std::string> head(int status, const HeaderList& headers, std::optional<std::uint64_t> len) {
    if (started) return fail(alreadyStarted());
    if (status < 100 || status > 999) return fail(Error::make("http server: invalid status " + std::to_string(status)));
    started = true;
    noBody = request.method == "HEAD" || status < 200 || status == 204 || status == 304;
    // A body the caller announced with Expect but was never asked for may
    // still be on its way, or never come: the connection cannot be reused.
    if (expectContinue && !sentContinue) keepAlive = false;
    if (!conn.open) keepAlive = false;
    std::string out;
    out.reserve(256);
    out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reasonOf(status)).append("\r\n");
    bool named = conn.options.serverName.empty();
    for (const auto& [name, value] : headers) {
      if (!is_http_token(name) || !is_header_value(value) || serverOwned(name)) continue;
      if (text::equal_fold(name, "server")) named = true;
      out.append(name).append(": ").append(value).append("\r\n");
    }
    if (!named) out.append("Server: ").append(conn.options.serverName).append("\r\n");
    if (noBody) {
      if (request.method == "HEAD" && len) out.append("Content-Length: ").append(std::to_string(*len)).append("\r\n");
    } else if (len) {
      length = len;
      out.append("Content-Length: ").append(std::to_string(*len)).append("\r\n");
    } else if (request.version >= 11) {
      chunked = true;
      out.append("Transfer-Encoding: chunked\r\n");
    } else {
      keepAlive = false;  // the body ends with the connection
    }
    if (!keepAlive) {
      out.append("Connection: close\r\n");
    } else if (request.version < 11) {
      out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    return out;
  }

  asio::awaitable<Error> write(const Context& opCtx, std::string_view data) {
    if (!started) co_return notStarted();
    if (finished) co_return Error::make("http server: response already finished");
    if (noBody || data.empty()) co_return Error{};
    co_return co_await send(opCtx, std::span(&data, 1), false);
  }

  asio::awaitable<Error> finish(const Context& opCtx) {
    if (!started) co_return notStarted();
    if (finished) co_return Error{};
    co_return co_await send(opCtx, {}, true);
  }

  asio::awaitable<Error> writePieces(const Context& opCtx, std::span<const std::string_view> pieces, bool last) {
    if (!started) co_return notStarted();
    if (finished) co_return Error::make("http server: response already finished");
    co_return co_await send(opCtx, pieces, last);
  }

  // Body pieces, and with `last` the end of the body, in one write behind
  // the head if it is still held.
  asio::awaitable<Error> send(const Context& opCtx, std::span<const std::string_view> pieces, bool last) {
    std::uint64_t total = 0;
    if (!noBody) {
      for (std::string_view piece : pieces) total += piece.size();
    }
    if (last) finished = true;
    if (length && written + total > *length) {
      conn.close();
      co_return Error::make("http server: response body longer than declared");
    }
    // What there is still goes out before a short body is reported.
    const bool tooShort = last && !noBody && length && written + total != *length;
    // Held inline for the usual one to a few pieces: a token stream writes
    // one piece per event, and the heap stays out of that path.
    boost::container::small_vector<asio::const_buffer, 8> buffers;
    boost::container::small_vector<std::array<char, 20>, 2> sizeLines(chunked ? pieces.size() : 0);
    if (!heldHead.empty()) buffers.push_back(asio::buffer(heldHead));
    for (std::size_t i = 0; !noBody && i < pieces.size(); ++i) {
      if (pieces[i].empty()) continue;
      if (chunked) {
        auto& line = sizeLines[i];
        auto [end, ec] = std::to_chars(line.data(), line.data() + line.size() - 2, pieces[i].size(), 16);
        *end++ = '\r';
        *end++ = '\n';
        buffers.push_back(asio::buffer(line.data(), static_cast<std::size_t>(end - line.data())));
        buffers.push_back(asio::buffer(pieces[i]));
        buffers.push_back(asio::buffer(kCRLF));
      } else {
        buffers.push_back(asio::buffer(pieces[i]));
      }
    }
    if (last && !noBody && chunked) buffers.push_back(asio::buffer(kLastChunk));
    Error err;
    if (!buffers.empty()) err = co_await conn.writeAll(opCtx, ctx, buffers);
    heldHead.clear();
    if (err) co_return err;
    written += total;
    if (tooShort) {
      conn.close();
      co_return Error::make("http server: response body shorter than declared");
    }
    // Without a length or chunks, the end of the connection ends the body.
    if (last && !noBody && !length && !chunked) conn.close();
    co_return Error{};
  }
};

const ServerRequest& HttpExchange::request() const { return impl_.request; }
const Context& HttpExchange::context() const { return impl_.ctx; }

asio::awaitable<Result<std::string_view>> HttpExchange::read_body(Context ctx) { return impl_.readBody(ctx); }

asio::awaitable<Error> HttpExchange::start(Context ctx, int status, const HeaderList& headers,
                                           std::optional<std::uint64_t> length) {
  auto text = impl_.head(status, headers, length);
  if (!text) co_return text.error();
  co_return co_await impl_.conn.writeAll(ctx, impl_.ctx, asio::buffer(*text));
}

Error HttpExchange::start_held(int status, const HeaderList& headers, std::optional<std::uint64_t> length) {
  auto text = impl_.head(status, headers, length);
  if (!text) return text.error();
  impl_.heldHead = std::move(*text);
  return Error{};
}

asio::awaitable<Error> HttpExchange::write_pieces(Context ctx, std::span<const std::string_view> pieces, bool last) {
  return impl_.writePieces(std::move(ctx), pieces, last);
}

asio::awaitable<Error> HttpExchange::write(Context ctx, std::string_view data) { return impl_.write(ctx, data); }

asio::awaitable<Error> HttpExchange::finish(Context ctx) { return impl_.finish(ctx); }

asio::awaitable<Error> HttpExchange::respond(Context ctx, int status, const HeaderList& headers, std::string_view body) {
  auto text = impl_.head(status, headers, body.size());
  if (!text) co_return text.error();
  if (!impl_.noBody) {
    text->append(body);
    impl_.written = body.size();
  }
  impl_.finished = true;
  co_return co_await impl_.conn.writeAll(ctx, impl_.ctx, asio::buffer(*text));
}

bool HttpExchange::started() const { return impl_.started; }
bool HttpExchange::finished() const { return impl_.finished; }
std::uint64_t HttpExchange::body_bytes_written() const { return impl_.written; }
void HttpExchange::close_after() { impl_.keepAlive = false; }

asio::awaitable<Result<std::unique_ptr<WebSocket>>> HttpExchange::accept_websocket(Context ctx, WebSocketOptions options) {
  if (!impl_.request.webSocketUpgrade) co_return fail(Error::make("http server: not a websocket upgrade"));
  if (impl_.started || !impl_.conn.open) co_return fail(alreadyStarted());
  impl_.started = impl_.finished = true;
  impl_.takenOver = true;
  impl_.conn.open = false;
  http::request<http::empty_body> request(std::move(impl_.parser->get().base()));
  auto upgrade = std::make_unique<WebSocket::Upgrade>(std::move(impl_.conn.stream), std::move(request));
  co_return co_await WebSocket::accept(std::move(ctx), std::move(upgrade), std::move(options));
}

asio::awaitable<void> serve_http(Context ctx, Stream stream, PeerAddress peer, HttpServerOptions options,
                                 HttpHandler handler) {
  Conn conn(std::move(stream), std::move(peer), options, ctx.executor());
  auto stop = ctx.on_done([&conn] { conn.close(); });
  // A new connection gets no idle wait: its head limit starts now, so one
  // that never speaks holds its slot no longer than a slow head would.
  bool first = true;
  while (conn.open && !ctx.done()) {
    if (!first && !co_await conn.awaitRequest(ctx)) break;
    first = false;

    auto parser = std::make_unique<Parser>();
    parser->header_limit(std::min(options.maxHeadBytes, kMaxHeadLimit));
    parser->body_limit(options.maxBodyBytes);
    boost::system::error_code ec;
    {
      // From the first byte on (from the start on a new connection), the
      // whole head must come within the limit.
      Context hctx = ctx.with_timeout(options.headTimeout);
      auto sub = hctx.on_done([&conn] { conn.close(); });
      auto [rec, n] = co_await http::async_read_header(conn.stream, conn.buffer, *parser, asio::as_tuple(asio::use_awaitable));
      ec = rec;
      if (hctx.done()) break;
    }
    if (ec) {
      int status = 0;
      std::string why;
      if (ec == http::error::header_limit) {
        status = 431;
        why = "request header fields too large";
      } else if (ec == http::error::body_limit) {
        status = 413;
        why = "request body exceeds " + std::to_string(options.maxBodyBytes) + " bytes";
      } else if (ec != http::error::end_of_stream && ec != http::error::partial_message && ec != asio::error::eof &&
                 conn.open) {
        status = 400;
        why = "malformed request";
      }
      if (status != 0) {
        if (options.onRefused) options.onRefused(status);
        co_await conn.refuse(ctx, status, why);
      }
      break;
    }

    auto& message = parser->get();
    ServerRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = static_cast<int>(message.version());
    for (const auto& field : message) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.peer = conn.peer;
    if (auto length = parser->content_length()) request.contentLength = *length;
    request.chunked = parser->chunked();
    request.webSocketUpgrade = boost::beast::websocket::is_upgrade(message);
    // A reserved slot serves only what it is kept for; anything else gives
    // the slot back at once.
    if (conn.peer.reservedSlot && !(options.admitOnReserve && options.admitOnReserve(request))) {
      if (options.onRefused) options.onRefused(503);
      co_await conn.refuse(ctx, 503, "server busy: too many connections; try again later");
      break;
    }

    HttpExchange::Impl impl(conn, std::move(request), std::move(parser), ctx.child());
    // Whatever the handler left running under the exchange stops with it.
    struct EndExchange {
      Context exchange;
      ~EndExchange() { exchange.cancel(); }
    } endExchange{impl.ctx};
    conn.active = impl.ctx;
    if (impl.bodyDone && !impl.request.webSocketUpgrade) conn.startWatch();
    HttpExchange exchange(impl);
    co_await handler(exchange);
    conn.active.reset();
    if (impl.takenOver) {
      stop.reset();
      co_return;
    }
    if (!impl.started && conn.open) {
      impl.keepAlive = false;
      HeaderList headers{{"Content-Type", "application/json"}};
      std::string body = error_json("internal server error");
      co_await exchange.respond(ctx, 500, headers, body);
    }
    // A reserved slot is not kept alive for more: it was lent for this one.
    if (!impl.finished || !impl.keepAlive || !conn.open || conn.peer.reservedSlot) break;
    // What is left of an unread body is read and dropped if it is small.
    std::uint64_t drained = 0;
    while (!impl.bodyDone && conn.open && !impl.bodyError && drained <= kDrainLimit) {
      auto piece = co_await impl.readBody(ctx);
      if (!piece) break;
      drained += piece->size();
    }
    if (!impl.bodyDone || impl.bodyError) break;
  }
  stop.reset();
  conn.close();
  co_await conn.joinWatch();
}

}  // namespace harlune::net
