#include "support/loopback_clients.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace harlune::test {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string loopback_address(int n) { return "127.0.0." + std::to_string(n); }

int connect_from(const std::string& source, std::uint16_t port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Has to come before connect, because the receive window offered in the handshake depends on
  // this buffer.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  // The port in `from` stays 0, which makes bind leave the choice to the system.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    // close may overwrite errno, and callers such as IdleConnections build their message from it.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; a SIGPIPE would by
    // default end the whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part of the data: if 4 of 10 bytes went out, the next round starts at the
    // fifth.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Drained drain_until_closed(int fd, std::chrono::milliseconds limit) {
  Drained out;
  const auto deadline = Clock::now() + limit;
  char buffer[64 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than a whole millisecond left counts as expired. `closed` is still false here, and the
    // bytes read so far are returned.
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return out;
    // The descriptor may be a blocking one, so MSG_DONTWAIT keeps recv from outlasting the
    // deadline should the data poll announced be gone.
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      out.bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    out.closed = true;  // end of stream, or a reset
    return out;
  }
}

std::string RawAnswer::header(std::string_view name) const {
  const std::string* value = net::find_header(headers, name);
  return value ? *value : std::string();
}

// `source` and `request` are taken by value because the coroutine body starts only when awaited,
// and references to a caller's temporaries could dangle by then.
asio::awaitable<RawAnswer> exchange_from(Context ctx, std::string source, std::uint16_t port, std::string request) {
  RawAnswer out;
  // Each step reports through this, so the error names the step and the source address. It returns
  // a copy of `out`, which leaves the coroutine's own variable intact.
  auto failed = [&](std::string_view step, const boost::system::error_code& ec) {
    out.error = Error::make(std::string(step) + " from " + source + ": " + ec.message());
    return out;
  };
  tcp::socket socket(ctx.executor());
  boost::system::error_code ec;
  auto from = asio::ip::make_address(source, ec);
  if (ec) co_return failed("address", ec);
  socket.open(tcp::v4(), ec);
  if (!ec) socket.bind(tcp::endpoint(from, 0), ec);
  if (ec) co_return failed("bind", ec);
  tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  auto [cec] = co_await ctx.run([&](auto token) { return socket.async_connect(to, token); });
  if (cec) co_return failed("connect", cec);
  auto [wec, written] = co_await ctx.run([&](auto token) { return asio::async_write(socket, asio::buffer(request), token); });
  if (wec) co_return failed("write", wec);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A longer body makes the read fail; status, headers and body then keep their defaults, since
  // they are filled in only after a complete answer.
  parser.body_limit(1 << 20);
  auto [rec, read] = co_await ctx.run([&](auto token) { return http::async_read(socket, buffer, parser, token); });
  if (rec) co_return failed("read", rec);
  const auto& response = parser.get();
  out.status = static_cast<int>(response.result_int());
  for (const auto& field : response) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = response.body();
  co_return out;
}

IdleConnections::IdleConnections(std::uint16_t port, std::size_t count, std::size_t perAddress) {
  fds_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    int address = 2 + static_cast<int>(i / std::max<std::size_t>(perAddress, 1));
    if (address > 254) {
      error_ = "more connections than loopback addresses allow";
      return;
    }
    int fd = connect_from(loopback_address(address), port);
    if (fd < 0) {
      error_ = "connection " + std::to_string(i) + " from " + loopback_address(address) + ": " + std::strerror(errno);
      return;
    }
    fds_.push_back(fd);
  }
}

IdleConnections::~IdleConnections() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

::testing::AssertionResult IdleConnections::wait_all_closed(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Only this copy shrinks. fds_ keeps its descriptors until the destructor, so opened() and the
  // total in the failure message stay the same.
  std::vector<int> open;
  for (int fd : fds_) {
    if (fd >= 0) open.push_back(fd);
  }
  char sink[4096];
  while (!open.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    std::vector<pollfd> polls;
    polls.reserve(open.size());
    for (int fd : open) polls.push_back(pollfd{fd, POLLIN, 0});
    // Capped at one second a round, which also keeps the value within poll's int. After an
    // interrupted poll, revents is still 0 and every descriptor is kept for the next round.
    int ready = ::poll(polls.data(), polls.size(), static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    std::vector<int> still;
    for (const pollfd& p : polls) {
      bool closed = false;
      if (p.revents != 0) {
        // What the server says before closing (a 408, say) is read and dropped.
        ssize_t n = ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT);
        // End of stream or a hard error such as a reset counts as closed. Received data does not:
        // the descriptor stays in the list and a later round finds the close behind it.
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      }
      if (!closed) still.push_back(p.fd);
    }
    open = std::move(still);
  }
  if (open.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << open.size() << " of " << fds_.size() << " idle connections still open after "
                                       << limit.count() << " ms";
}

}  // namespace harlune::test
