// The request side of an HTTP/1.1 exchange: the head built from the caller's
// method, target and headers (checked so outside input cannot split or
// forge lines), then the body streamed from its BodySource with
// Content-Length when the size is known and chunked otherwise.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "net/http_client.hpp"
#include "net/stream.hpp"
#include "net/url_target.hpp"

namespace harlune::net {

// True for an RFC 9110 token (method and header names).
bool is_http_token(std::string_view s);
// True when a header value holds no control character other than tab.
bool is_header_value(std::string_view s);

// The head: request line, Host (always the target's own; a Host given by the
// caller is dropped), the caller's headers in order and with their
// spelling, and the framing of the body. Content-Length and
// Transfer-Encoding given by the caller are dropped: the body source decides.
Result<std::string> request_head(const Target& target, std::string_view method, const HeaderList& headers,
                                 const BodySource* body);

struct WriteResult {
  Error error;          // empty when the whole request went out
  bool socket = false;  // the connection failed (not the body): the server may
                        // have answered, or closed, before it broke
};

// Writes the head and the body. Socket failures come back as I/O errors and
// a failing BodySource as its own error. Ending `ctx` stops the write in
// progress (and the body read) and leaves the connection open, so the
// caller can still read a response that came early; the request on it is
// then cut short. The caller maps an ended context to its cause.
asio::awaitable<WriteResult> write_request(Context ctx, Stream& stream, std::string head, BodySource* body);

}  // namespace harlune::net
