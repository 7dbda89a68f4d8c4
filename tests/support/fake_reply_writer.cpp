/*
 * Copies parsed requests into RecordedRequest and plays a FakeReply onto a stream. send_reply goes
 * through the delay, the head, the body and the ending in that order, and its result tells the
 * caller whether the connection may go on. The body has one source: generated bytes win over
 * chunks, and chunks over the plain body. Socket errors come back as values, so a client that
 * leaves early ends the reply with false.
 */
#include "support/fake_reply_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <charconv>
#include <string>

#include "support/byte_pattern.hpp"

namespace harlune::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using net::Stream;

namespace {

// The bytes a generated body is cut from.
const std::string& fillBuffer() {
  // Built once and then shared. 65,536 is not a multiple of 26, so the buffer ends in 'p' and the
  // next piece starts again at 'a'.
  static const std::string buffer = [] {
    std::string b(64 * 1024, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 26);
    return b;
  }();
  return buffer;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple turns a cancelled wait into a value, where it would otherwise throw.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waits until the client closes the connection (or the server stops).
asio::awaitable<void> holdUntilClientCloses(Stream& stream) {
  char byte[512];
  for (;;) {
    // The close shows up only as a read error, so whatever the client still sends is read and
    // dropped.
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Keeps the connection open without reading from it, until the server
// closes it (close_connections, stop) or the client resets it.
asio::awaitable<void> holdWithoutReading(Stream& stream) {
  // Waiting for an error condition consumes nothing, so the client's data piles up in the socket
  // buffers and its writes can come to a halt.
  auto [ec] = co_await stream.socket().async_wait(net::tcp::socket::wait_error, asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace

RecordedRequest record_request(const http::request_header<>& head, bool chunked, std::uint64_t connection) {
  RecordedRequest request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  // Copied field by field, so a repeated header keeps an entry for each occurrence.
  for (const auto& field : head) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.chunked = chunked;
  request.connection = connection;
  return request;
}

RecordedRequest record_request(const http::request<http::string_body>& message, bool chunked,
                               std::uint64_t connection) {
  RecordedRequest request = record_request(message.base(), chunked, connection);
  request.body = message.body();
  request.bodySize = request.body.size();
  return request;
}

asio::awaitable<bool> write_all(Stream& stream, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> send_reply(Stream& stream, const FakeReply& reply, bool head) {
  if (reply.noAnswer) {
    // Here the ending only selects how to stay silent: Stall leaves incoming bytes unread, any
    // other value drains them.
    if (reply.ending == FakeReply::Ending::Stall) {
      co_await holdWithoutReading(stream);
    } else {
      co_await holdUntilClientCloses(stream);
    }
    co_return false;
  }
  co_await pause(reply.headDelay);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status)))) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  bool chunked = reply.generatedBytes == 0 && !reply.chunks.empty();
  // A framing header in the script suppresses the automatic one, which lets a test announce a
  // length that differs from what is sent.
  bool framed = net::find_header(reply.headers, "content-length") || net::find_header(reply.headers, "transfer-encoding");
  if (!framed && !reply.untilClose) {
    if (reply.generatedBytes > 0) {
      out += "Content-Length: " + std::to_string(reply.generatedBytes) + "\r\n";
    } else if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      // contentLength may disagree with the body: 100 announced over a 40-byte body leaves the
      // client waiting for 60 more.
      out += "Content-Length: " + std::to_string(reply.contentLength.value_or(reply.body.size())) + "\r\n";
    }
  }
  bool closeAfter = reply.connectionClose || reply.untilClose;
  if (closeAfter) out += "Connection: close\r\n";
  out += "\r\n";
  // A plain body goes out in the same write as the head. A HEAD reply keeps the framing headers
  // and sends no body.
  bool bodyToo = !head && reply.generatedBytes == 0 && !chunked;
  if (bodyToo) out += reply.body;
  bool sent = co_await write_all(stream, out);
  if (!sent) co_return false;

  if (!head && reply.generatedBytes > 0) {
    const std::string& fill = fillBuffer();
    std::string patterned;
    std::uint64_t left = reply.generatedBytes;
    while (left > 0) {
      // 150,000 generated bytes go out as pieces of 65,536, 65,536 and 18,928, so a large body is
      // never held in memory whole.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, fill.size()));
      std::string_view piece(fill.data(), n);
      if (reply.patternSeed) {
        patterned.resize(n);
        // The offset is the position in the whole body (0, 65,536, 131,072 and so on), so the
        // pattern continues across pieces.
        fill_pattern(*reply.patternSeed, reply.generatedBytes - left, patterned.data(), n);
        piece = patterned;
      }
      sent = co_await write_all(stream, piece);
      if (!sent) co_return false;
      left -= n;
    }
  } else if (!head && chunked) {
    for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
      const std::string& chunk = reply.chunks[i];
      co_await pause(reply.chunkDelay);
      // The index counts empty chunks too: they get their delay and this hook, but write nothing.
      if (reply.beforeChunk) co_await reply.beforeChunk(i);
      if (chunk.empty()) continue;  // an empty chunk would end the body early
      char size[20];
      auto [end, ec] = std::to_chars(size, size + sizeof size, chunk.size(), 16);
      (void)ec;
      // The size line is hexadecimal without padding: a 26-byte chunk starts with "1a".
      std::string piece = std::string(size, end) + "\r\n" + chunk + "\r\n";
      sent = co_await write_all(stream, piece);
      if (!sent) co_return false;
    }
    // The zero chunk marks a complete body. The other endings leave it out, so the client sees the
    // stream stop or hang before its end.
    if (reply.ending == FakeReply::Ending::Finish) {
      sent = co_await write_all(stream, "0\r\n\r\n");
      if (!sent) co_return false;
    }
  }

  switch (reply.ending) {
    case FakeReply::Ending::Hold:
      co_await holdUntilClientCloses(stream);
      co_return false;
    case FakeReply::Ending::Stall:
      co_await holdWithoutReading(stream);
      co_return false;
    case FakeReply::Ending::Close:
      co_return false;
    case FakeReply::Ending::Finish:
      // The connection is reused only if the head did not announce that it would close.
      co_return !closeAfter;
  }
  co_return false;
}

}  // namespace harlune::test
