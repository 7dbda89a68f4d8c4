// Provider base URLs: the normal form every candidate is compared in, the
// user-facing check of provider URLs, and the parts taken from a base.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace harlune::discovery {

// The normal form of a provider URL: "http://" assumed when no scheme is
// given, the scheme lower-cased and limited to http and https, user
// information, query and fragment dropped, no trailing "/". Errors: "empty
// provider URL", "invalid provider URL %q", "provider URL %q must be http or
// https", quoting the text with its assumed scheme.
Result<std::string> NormalizeBase(std::string_view text);

// The first of `urls` that NormalizeBase rejects, as its error; empty when
// all pass. The entry runs it on the --provider values before anything else
// reads them.
Error CheckProviderURLs(std::span<const std::string> urls);

// The host of a base URL with its port, as written ("127.0.0.1:11434",
// "[::1]:8000"); empty when the text is not a URL.
std::string hostPort(std::string_view base);

}  // namespace harlune::discovery
