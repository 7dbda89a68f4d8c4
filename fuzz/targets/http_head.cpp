// What a local model server sends back, read by the HTTP client: the
// response head (interim answers included) and the body it announces. The
// first input byte says whether the request was a HEAD; the rest is what the
// server writes before it closes the connection. The bytes reach the client
// through a socket pair, so the client's own reading code runs unchanged.
//
// What the client accepts has a status of 100 to 599 and header fields
// without CR or LF; it passes on at most one Content-Length field, holding
// one number (also when the server sent a list or repeated the field), and
// a body read to its end without error has exactly that length.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>

#include "base/text.hpp"
#include "fuzz_target.hpp"
#include "net/response_reader.hpp"

using namespace harlune;

namespace {

struct Outcome {
  bool accepted = false;
  int status = 0;
  std::string reason;
  net::HeaderList headers;
  std::string body;
  bool bodyFailed = false;
};

asio::awaitable<void> readResponse(std::shared_ptr<net::Connection> conn, bool head, Outcome& out) {
  bool nothingReceived = false;
  auto parser = co_await net::read_response_head(*conn, head, nothingReceived);
  if (!parser) co_return;
  auto ex = co_await asio::this_coro::executor;
  net::HttpResponse response = net::make_response(net::ResponseSetup{
      .conn = conn,
      .parser = std::move(*parser),
      .pool = {},
      .requestCtx = Context::root(ex),
      .totalTimeout = {},
      .name = "GET http://fuzz/",
      .url = "http://fuzz/",
  });
  out.accepted = true;
  out.status = response.status();
  out.reason = response.reason();
  out.headers = response.headers();
  Context ctx = Context::root(ex);
  for (;;) {
    auto piece = co_await response.read(ctx);
    if (!piece) {
      out.bodyFailed = true;
      break;
    }
    if (piece->empty()) break;
    out.body.append(*piece);
  }
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

FUZZ_TARGET(http_head) {
  fuzz::Reader in{input};
  const bool head = (in.byte() & 1) != 0;
  std::string_view sent = in.rest;

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
  // The whole answer fits the socket buffer: write it, then end the stream.
  int size = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  for (std::size_t at = 0; at < sent.size();) {
    ssize_t n = ::write(fds[1], sent.data() + at, sent.size() - at);
    FUZZ_CHECK(n > 0, "write to the socket pair");
    at += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);

  asio::io_context io;
  // The client reads through plain stream-socket calls, which a local
  // socket answers like a TCP one.
  net::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(net::tcp::v4(), fds[0], ec);
  FUZZ_CHECK(!ec, ec.message());
  auto conn = std::make_shared<net::Connection>(net::Stream(std::move(socket)), "http://fuzz:80");
  Outcome out;
  asio::co_spawn(io, readResponse(conn, head, out), asio::detached);
  conn.reset();
  io.run();

  const std::string what = text::quote(sent);
  if (!out.accepted) return;
  FUZZ_CHECK(out.status >= 100 && out.status <= 599, std::to_string(out.status) + " from " + what);
  FUZZ_CHECK(out.status < 100 || out.status >= 200 || out.status == 101, "interim answer returned: " + what);
  FUZZ_CHECK(!hasLineBreak(out.reason), what);
  std::optional<std::uint64_t> length;
  bool chunked = false;
  for (const auto& [name, value] : out.headers) {
    FUZZ_CHECK(!name.empty() && !hasLineBreak(name) && !hasLineBreak(value), what);
    if (text::equal_fold(name, "transfer-encoding")) chunked = true;
    if (!text::equal_fold(name, "content-length")) continue;
    std::uint64_t n = 0;
    auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), n);
    FUZZ_CHECK(err == std::errc{} && end == value.data() + value.size(), "content length " + value + " in " + what);
    FUZZ_CHECK(!length, "two content length fields in " + what);
    length = n;
  }
  // Whatever came out of the body came in from the server.
  FUZZ_CHECK(out.body.size() <= sent.size(), what);
  const bool bodiless = head || out.status == 204 || out.status == 304 || out.status < 200;
  if (bodiless) FUZZ_CHECK(out.body.empty(), "a body without one announced: " + what);
  if (length && !chunked && !bodiless) {
    FUZZ_CHECK(out.body.size() <= *length, "body longer than its length: " + what);
    if (!out.bodyFailed) FUZZ_CHECK(out.body.size() == *length, "body shorter than its length: " + what);
  }
}
