// The path of a relayed request, checked and taken apart once for both the
// allow-list and the target URL. Pure logic: no I/O.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace harlune::proxy {

// The error of every path the proxy refuses to parse.
inline constexpr std::string_view kInvalidRequestPath = "invalid request path";

// "invalid request path" when the path does not start with "/", starts with
// "//" or "/\", or holds a CR, LF or NUL byte; empty otherwise.
Error ValidatePath(std::string_view path);

struct RequestPath {
  std::string decodedPath;  // percent-decoded path: what is checked and what is sent
  std::string query;        // the query, still encoded, without "?"; bytes that
                            // must be escaped and came raw are written as %XX
};

// Validates `path` (path with optional query and fragment) and parses it as
// a URL reference the way HTTP servers read request targets: any byte but a
// control character is accepted, and every "%" must start a two-digit hex
// escape; anything else is "invalid request path". The fragment is dropped.
Result<RequestPath> parseRequestPath(std::string_view path);

}  // namespace harlune::proxy
