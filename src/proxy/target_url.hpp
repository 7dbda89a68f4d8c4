// The URL a relayed request is sent to on a local server. Pure logic: no I/O.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace harlune::proxy {

// `base` (a provider's base URL) with its path extended by the request's
// decoded path and its query replaced by the request's query; the request's
// fragment is dropped. Paths that ValidatePath refuses, that do not parse or
// that carry a scheme or host fail with "invalid request path".
Result<std::string> buildURL(std::string_view base, std::string_view path);

}  // namespace harlune::proxy
