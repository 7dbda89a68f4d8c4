// Writing a scripted FakeReply on a server connection: shared by the fake
// servers that answer HTTP requests.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "net/stream.hpp"
#include "support/fake_http_server.hpp"

namespace harlune::test {

// Sends `reply` (its head only for a HEAD request) with the delays, chunks
// and ending it describes. False when the connection is to end.
boost::asio::awaitable<bool> send_reply(net::Stream& stream, const FakeReply& reply, bool head);

// Writes all of `data`; false when the connection failed.
boost::asio::awaitable<bool> write_all(net::Stream& stream, std::string_view data);

}  // namespace harlune::test
