// The response side of an HTTP/1.1 exchange: the head read with Beast's
// parser, then the body handed out piece by piece through one fixed buffer,
// so a response of any size costs the same memory.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <memory>
#include <string>

#include "base/context.hpp"
#include "net/connection_pool.hpp"
#include "net/http_client.hpp"

namespace harlune::net {

namespace http = boost::beast::http;

using ResponseParser = http::response_parser<http::buffer_body>;

// Size of the buffer each response reads its body into, and of each read
// from the socket while a body is read. 64 KiB is the most Beast's parser
// reads in one system call, and the payload of one full tunnel frame, so a
// relayed bulk answer goes out one read per frame.
inline constexpr std::size_t kBodyPiece = 64 * 1024;
// Largest response head accepted.
inline constexpr std::uint32_t kMaxHead = 256 * 1024;

// Reads the response head into a new parser, skipping interim 1xx answers
// (but not 101). `head` marks a HEAD request, whose response has no body.
// Returns I/O errors as they are; the caller maps an ended context.
// `nothingReceived` tells a connection that ended or was reset before a
// single byte of the answer, the mark of a kept-alive connection the server
// closed just as the request went out.
asio::awaitable<Result<std::unique_ptr<ResponseParser>>> read_response_head(Connection& conn, bool head,
                                                                            bool& nothingReceived);

// Builds the response around a parsed head. `requestCtx` carries the
// caller's cancellation and the whole-request limit into the body phase;
// `totalTimeout` is that limit's cause, told apart to word the error.
struct ResponseSetup {
  std::shared_ptr<Connection> conn;
  std::unique_ptr<ResponseParser> parser;
  std::weak_ptr<ConnectionPool> pool;
  Context requestCtx;
  Error totalTimeout;
  std::string name;  // "GET http://host/path", the text of errors
  std::string url;
  bool reusable = true;  // false when the request asked to close the connection
};
HttpResponse make_response(ResponseSetup setup);

// The error of a whole-request limit that passed, worded for the phase
// ("request timeout exceeded while awaiting headers").
Error total_timeout_error(std::string_view phase);

}  // namespace harlune::net
