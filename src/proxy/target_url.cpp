#include "proxy/target_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.hpp"
#include "modelapi/request_path.hpp"

namespace harlune::proxy {

Result<std::string> buildURL(std::string_view base, std::string_view path) {
  if (Error err = ValidatePath(path)) return fail(err);
  auto parsedBase = boost::urls::parse_uri(base);
  if (!parsedBase) return fail(Error::make("parse " + text::quote(base) + ": " + parsedBase.error().message()));
  auto request = parseRequestPath(path);
  if (!request) return fail(request.error());

  boost::urls::url target(*parsedBase);
  std::string basePath = target.path();
  while (basePath.ends_with('/')) basePath.pop_back();
  // set_path encodes whatever the decoded path needs, so the server decodes
  // exactly the path the allow-list checked.
  target.set_path(basePath + request->decodedPath);
  if (request->query.empty()) {
    target.remove_query();
  } else {
    // The parsed query holds only valid escapes and query characters.
    auto query = boost::urls::make_pct_string_view(request->query);
    if (!query) return fail(Error::make(std::string(kInvalidRequestPath)));
    target.set_encoded_query(*query);
  }
  target.remove_fragment();
  return std::string(target.buffer());
}

}  // namespace harlune::proxy
