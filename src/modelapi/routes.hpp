// The route allow-list: the only model-API routes a relayed request may reach
// on a local server. Pure logic: no I/O.
#pragma once

#include <string_view>

namespace harlune::proxy {

// Whether `method` and `path` (path with optional query) name an allowed
// route. The check runs on the percent-decoded path, which is also what the
// proxy sends on, so an encoded form cannot slip past it. HEAD counts as GET.
bool AllowedPath(std::string_view method, std::string_view path);

}  // namespace harlune::proxy
