// Recording a request and writing a scripted FakeReply on a server
// connection: shared by the fake servers that answer HTTP requests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>

#include <string_view>

#include "net/stream.hpp"
#include "support/fake_http_server.hpp"

namespace harlune::test {

// What a test sees of a request read on connection number `connection`.
RecordedRequest record_request(const boost::beast::http::request<boost::beast::http::string_body>& message,
                               bool chunked, std::uint64_t connection);
// The same for a request head alone; the caller adds the body it reads.
RecordedRequest record_request(const boost::beast::http::request_header<>& head, bool chunked,
                               std::uint64_t connection);

// Sends `reply` (its head only for a HEAD request) with the delays, chunks
// and ending it describes. False when the connection is to end.
boost::asio::awaitable<bool> send_reply(net::Stream& stream, const FakeReply& reply, bool head);

// Writes all of `data`; false when the connection failed.
boost::asio::awaitable<bool> write_all(net::Stream& stream, std::string_view data);

}  // namespace harlune::test
