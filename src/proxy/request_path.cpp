/*
 * Checks a relayed path, then splits it into a decoded path and a still-encoded query.
 */
#include "proxy/request_path.hpp"

#include <boost/url/parse.hpp>

namespace harlune::proxy {

Error ValidatePath(std::string_view path) {
  // A leading "//" would make what follows a host. The search set states its length, 3, because a
  // plain literal would end before the NUL.
  bool bad = path.empty() || path[0] != '/' || path.starts_with("//") || path.starts_with("/\\") ||
             path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  return bad ? Error::make(std::string(kInvalidRequestPath)) : Error{};
}

Result<RequestPath> parseRequestPath(std::string_view path) {
  if (Error err = ValidatePath(path)) return fail(err);
  auto ref = boost::urls::parse_uri_reference(path);
  if (!ref || ref->has_scheme() || ref->has_authority()) return fail(Error::make(std::string(kInvalidRequestPath)));
  RequestPath out;
  out.decodedPath = ref->path();
  if (ref->has_query()) out.query = ref->encoded_query();
  return out;
}

}  // namespace harlune::proxy
