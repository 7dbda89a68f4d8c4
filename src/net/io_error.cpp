#include "net/io_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "base/sys_error.hpp"

#include <cerrno>

namespace harlune::net {

namespace http = boost::beast::http;

std::string io_text(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof || ec == http::error::end_of_stream) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return errno_text(ec.value());
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return "malformed HTTP response: " + ec.message();
  }
  return ec.message();
}

Error io_error(std::string_view op, const boost::system::error_code& ec) {
  bool system = ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category();
  if (system && ec.value() == ETIMEDOUT) {
    // The kernel gave up (unanswered retransmissions or keep-alives): a time-out.
    Error inner = Error::with(SysErrorKind{ec.value()}, io_text(ec));
    return op.empty() ? wrap_with(TimeoutKind{}, inner, "i/o timeout") : wrap_with(TimeoutKind{}, inner, std::string(op));
  }
  std::string text = io_text(ec);
  // An ended stream reads as "EOF" or "unexpected EOF" on its own, as users
  // of other HTTP tools know it.
  bool ended = ec == boost::asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message;
  if (!op.empty() && !ended) text = std::string(op) + ": " + text;
  if (system) return Error::with(SysErrorKind{ec.value()}, std::move(text));
  return Error::make(std::move(text));
}

}  // namespace harlune::net
