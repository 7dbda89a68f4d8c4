#include "net/response_reader.hpp"

#include <boost/beast/http/read.hpp>

#include <algorithm>

#include "base/text.hpp"
#include "net/io_error.hpp"

namespace harlune::net {

namespace {

// The head's fields in order, Content-Length as one field with one number.
// The parser takes a list of equal values ("5, 5") and repeated fields that
// agree as that one length (RFC 9110 section 8.6); whoever passes the head
// on must not hand a list on where a single number belongs.
HeaderList receivedHeaders(const ResponseParser& parser) {
  HeaderList out;
  const auto length = parser.content_length();
  bool lengthSeen = false;
  for (const auto& field : parser.get()) {
    if (length && field.name() == http::field::content_length) {
      if (!lengthSeen) out.emplace_back(std::string(field.name_string()), std::to_string(*length));
      lengthSeen = true;
      continue;
    }
    out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return out;
}

}  // namespace

Error total_timeout_error(std::string_view phase) {
  return timeout_error("request timeout exceeded while " + std::string(phase));
}

asio::awaitable<Result<std::unique_ptr<ResponseParser>>> read_response_head(Connection& conn, bool head,
                                                                            bool& nothingReceived) {
  nothingReceived = false;
  // Interim answers (100 Continue, 103 Early Hints) precede the real one; a
  // few are skipped, an endless stream of them is an error.
  for (int interim = 0; interim < 8; ++interim) {
    auto parser = std::make_unique<ResponseParser>();
    parser->header_limit(kMaxHead);
    parser->body_limit(boost::none);
    if (head) parser->skip(true);
    auto [ec, n] = co_await http::async_read_header(conn.stream, conn.buffer, *parser,
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
      nothingReceived = interim == 0 && conn.buffer.size() == 0 &&
                        (ec == http::error::end_of_stream || ec == asio::error::eof ||
                         ec == asio::error::connection_reset);
      co_return fail(io_error("read", ec));
    }
    int status = parser->get().result_int();
    // The parser takes any three digits; a status outside the defined range
    // is no answer a caller could act on (and 0 would read as none at all).
    if (status < 100 || status > 599) {
      co_return fail(Error::make("malformed HTTP status code " + text::quote(std::to_string(status))));
    }
    if (status >= 100 && status < 200 && status != 101) continue;
    co_return parser;
  }
  co_return fail(Error::make("too many interim responses"));
}

struct HttpResponse::Impl {
  explicit Impl(ResponseSetup s) : setup(std::move(s)) {
    auto& msg = setup.parser->get();
    status = msg.result_int();
    reason = std::string(msg.reason());
    headers = receivedHeaders(*setup.parser);
    // A dropped Context or an expired whole-request limit aborts a body read
    // at once; closing the socket is what ends the pending read.
    Connection* c = setup.conn.get();
    abort = setup.requestCtx.on_done([c] { c->stream.close(); });
    if (setup.parser->is_done()) release();
  }

  ~Impl() { release(); }

  // Hands the connection back to the pool when the body was read to its end
  // and the server keeps connections open; otherwise closes it.
  void release() {
    abort.reset();
    if (!setup.conn) return;
    auto conn = std::move(setup.conn);
    bool reuse = failed.ok() && setup.reusable && setup.parser->is_done() && setup.parser->keep_alive() &&
                 conn->buffer.size() == 0;
    auto pool = setup.pool.lock();
    if (reuse && pool) {
      conn->buffer.shrink_to_fit();  // empty here: an idle connection holds no buffer
      pool->put(std::move(conn));
    } else {
      conn->stream.close();
    }
  }

  asio::awaitable<Result<std::string_view>> read(Context ctx) {
    if (failed) co_return fail(failed);
    if (setup.parser->is_done()) {
      release();
      co_return std::string_view{};
    }
    if (!setup.conn) co_return fail(failWith(Error::make("read on closed response body")));
    if (ctx.done()) co_return fail(failWith(ctx.cause()));
    if (setup.requestCtx.done()) co_return fail(failWith(requestCause()));
    Connection* c = setup.conn.get();
    if (!piece) {
      piece = std::make_unique<char[]>(kBodyPiece);
      // The parser reads from the socket only as much as the connection's
      // buffer has room for, and the buffer was sized by the head (often
      // 512 bytes): without room the body would arrive 512 bytes per read.
      if (c->buffer.capacity() < kBodyPiece) c->buffer.reserve(kBodyPiece);
    }

    auto sub = ctx.on_done([c] { c->stream.close(); });
    auto& body = setup.parser->get().body();
    for (;;) {
      body.data = piece.get();
      body.size = kBodyPiece;
      auto [ec, n] = co_await http::async_read_some(c->stream, c->buffer, *setup.parser,
                                                    asio::as_tuple(asio::use_awaitable));
      if (ec == http::error::need_buffer) ec = {};
      std::size_t got = kBodyPiece - body.size;
      if (ctx.done()) co_return fail(failWith(ctx.cause()));
      if (setup.requestCtx.done()) co_return fail(failWith(requestCause()));
      if (ec) co_return fail(failWith(io_error("read", ec)));
      if (got > 0 && !setup.parser->is_done()) {
        if (Error err = takeBuffered(*c)) co_return fail(failWith(std::move(err)));
        got = kBodyPiece - body.size;
      }
      if (setup.parser->is_done()) release();
      if (got > 0) co_return std::string_view(piece.get(), got);
      if (setup.parser->is_done()) co_return std::string_view{};
    }
  }

  // Adds to the piece every chunk already received, without waiting for
  // more: the parser stops after each chunk, so a server writing many
  // small chunks (a token stream) would otherwise cost one read and one
  // forwarded piece per chunk whenever its reader is behind.
  Error takeBuffered(Connection& c) {
    auto& parser = *setup.parser;
    while (parser.get().body().size > 0 && c.buffer.size() > 0 && !parser.is_done()) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(c.buffer.data(), ec);
      c.buffer.consume(used);
      if (ec == http::error::need_more || ec == http::error::need_buffer) break;
      if (ec) return io_error("read", ec);
      if (used == 0) break;
    }
    return Error{};
  }

  Error requestCause() const {
    Error cause = setup.requestCtx.cause();
    return cause.is(setup.totalTimeout) ? total_timeout_error("reading body") : cause;
  }

  Error failWith(Error cause) {
    failed = wrap_with(RequestErrorKind{}, std::move(cause), setup.name);
    release();
    return failed;
  }

  ResponseSetup setup;
  int status = 0;
  std::string reason;
  HeaderList headers;
  Context::Subscription abort;
  std::unique_ptr<char[]> piece;
  Error failed;
};

HttpResponse make_response(ResponseSetup setup) {
  return HttpResponse(std::make_unique<HttpResponse::Impl>(std::move(setup)));
}

HttpResponse::HttpResponse() = default;
HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return impl_ ? impl_->status : 0; }

const std::string& HttpResponse::reason() const {
  static const std::string none;
  return impl_ ? impl_->reason : none;
}

const HeaderList& HttpResponse::headers() const {
  static const HeaderList none;
  return impl_ ? impl_->headers : none;
}

std::string_view HttpResponse::header(std::string_view name) const {
  const std::string* value = find_header(headers(), name);
  return value ? std::string_view(*value) : std::string_view{};
}

const std::string& HttpResponse::url() const {
  static const std::string none;
  return impl_ ? impl_->setup.url : none;
}

asio::awaitable<Result<std::string_view>> HttpResponse::read(Context ctx) {
  if (!impl_) co_return std::string_view{};
  co_return co_await impl_->read(std::move(ctx));
}

asio::awaitable<Result<std::string>> HttpResponse::read_all(Context ctx, std::size_t limit) {
  Error failure;
  std::string out = co_await read_prefix_of(ctx, limit, failure);
  if (failure) co_return fail(failure);
  co_return out;
}

asio::awaitable<std::string> HttpResponse::read_prefix(Context ctx, std::size_t limit) {
  Error ignored;
  co_return co_await read_prefix_of(ctx, limit, ignored);
}

asio::awaitable<std::string> HttpResponse::read_prefix_of(Context ctx, std::size_t limit, Error& failure) {
  std::string out;
  if (!impl_) co_return out;
  while (out.size() < limit) {
    auto piece = co_await impl_->read(ctx);
    if (!piece) {
      failure = piece.error();
      co_return out;
    }
    if (piece->empty()) break;
    out.append(piece->substr(0, limit - out.size()));
  }
  // The body may have ended exactly at the limit: one look at the parser
  // lets that connection be reused.
  if (impl_->setup.conn && impl_->setup.parser->is_done()) impl_->release();
  co_return out;
}

void HttpResponse::close() {
  if (impl_) impl_->release();
}

}  // namespace harlune::net
