#include "net/request_writer.hpp"

#include <boost/asio/write.hpp>

#include <array>
#include <charconv>
#include <span>

#include "base/text.hpp"
#include "net/io_error.hpp"

namespace harlune::net {

bool is_http_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

namespace {

// Methods whose requests carry "Content-Length: 0" when they have no body,
// as servers expect a stated length on them.
bool expectsBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

}  // namespace

Result<std::string> request_head(const Target& target, std::string_view method, const HeaderList& headers,
                                 const BodySource* body) {
  if (!is_http_token(method)) return fail(Error::make("invalid method " + text::quote(method)));
  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(target.target).append(" HTTP/1.1\r\nHost: ").append(target.hostHeader).append("\r\n");
  for (const auto& [name, value] : headers) {
    if (!is_http_token(name)) return fail(Error::make("invalid header field name " + text::quote(name)));
    if (!is_header_value(value)) return fail(Error::make("invalid header field value for " + text::quote(name)));
    if (text::equal_fold(name, "host") || text::equal_fold(name, "content-length") ||
        text::equal_fold(name, "transfer-encoding")) {
      continue;
    }
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (body) {
    if (auto size = body->size()) {
      head.append("Content-Length: ").append(std::to_string(*size)).append("\r\n");
    } else {
      head.append("Transfer-Encoding: chunked\r\n");
    }
  } else if (expectsBody(method)) {
    head.append("Content-Length: 0\r\n");
  }
  head.append("\r\n");
  return head;
}

namespace {

// The chunk-size line of a chunked body piece: hex length and CRLF.
std::string_view chunkSize(std::array<char, 20>& out, std::size_t n) {
  auto [end, ec] = std::to_chars(out.data(), out.data() + out.size() - 2, n, 16);
  (void)ec;
  *end++ = '\r';
  *end++ = '\n';
  return {out.data(), static_cast<std::size_t>(end - out.data())};
}

// Asio's own "transfer all" hands the socket at most 64 KiB per system
// call; a body held in memory goes out in pieces of up to 1 MiB instead, as
// much as the socket's buffer takes each time.
struct TransferAllInLargePieces {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const { return ec ? 0 : 1u << 20; }
};

// One write, stopped by `ctx` through the operation's cancellation slot
// rather than by closing the socket: the read side stays usable.
template <class Buffers>
asio::awaitable<WriteResult> put(const Context& ctx, Stream& stream, const Buffers& buffers) {
  auto [ec, n] = co_await ctx.run(
      [&](auto token) { return asio::async_write(stream, buffers, TransferAllInLargePieces{}, token); });
  WriteResult out;
  if (ec) {
    out.error = io_error("write", ec);
    out.socket = true;
  }
  co_return out;
}

WriteResult bodyFailed(Error err) {
  WriteResult out;
  out.error = std::move(err);
  return out;
}

}  // namespace

asio::awaitable<WriteResult> write_request(Context ctx, Stream& stream, std::string head, BodySource* body) {
  if (!body) {
    WriteResult sent = co_await put(ctx, stream, asio::buffer(head));
    co_return sent;
  }

  std::optional<std::uint64_t> declared = body->size();
  std::uint64_t sent = 0;
  bool headSent = false;
  std::array<char, 20> sizeLine;
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  for (;;) {
    // Stopped between pieces: the request is cut short.
    if (ctx.done()) co_return bodyFailed(ctx.cause());
    // The head goes out together with the first piece: a small request is
    // one write and, usually, one packet.
    auto piece = co_await body->read(ctx);
    if (!piece) co_return bodyFailed(piece.error());
    std::string_view data = *piece;
    if (declared && sent + data.size() > *declared) {
      co_return bodyFailed(Error::make("http: ContentLength=" + std::to_string(*declared) + " with Body length " +
                                       std::to_string(sent + data.size())));
    }
    std::array<asio::const_buffer, 4> bufs;
    std::size_t count = 0;
    if (!headSent) bufs[count++] = asio::buffer(head);
    if (data.empty()) {
      if (declared && sent != *declared) {
        co_return bodyFailed(Error::make("http: ContentLength=" + std::to_string(*declared) + " with Body length " +
                                         std::to_string(sent)));
      }
      if (!declared) bufs[count++] = asio::buffer(kLastChunk);
    } else if (declared) {
      bufs[count++] = asio::buffer(data);
    } else {
      bufs[count++] = asio::buffer(chunkSize(sizeLine, data.size()));
      bufs[count++] = asio::buffer(data);
      bufs[count++] = asio::buffer(kCrlf);
    }
    sent += data.size();
    if (count > 0) {
      WriteResult written = co_await put(ctx, stream, std::span(bufs.data(), count));
      if (written.error) co_return written;
      headSent = true;
    }
    if (data.empty()) co_return WriteResult{};
  }
}

}  // namespace harlune::net
