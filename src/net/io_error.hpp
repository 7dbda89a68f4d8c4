// Failures of socket, TLS and HTTP-parser operations as Error values, worded
// the way users of Unix network tools read them ("read: connection reset by
// peer", "unexpected EOF").
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace harlune::net {

// The words for `ec` alone: "EOF", "unexpected EOF", "connection refused", ...
std::string io_text(const boost::system::error_code& ec);

// "<op>: <io_text>"; the text alone when `op` is empty and for an ended
// stream ("EOF", "unexpected EOF"). Errors from the
// operating system carry SysErrorKind with their errno value.
Error io_error(std::string_view op, const boost::system::error_code& ec);

}  // namespace harlune::net
