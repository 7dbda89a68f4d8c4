/*
 * Works out the next request after a redirect in three steps that share no state. The status gives
 * the method and whether the body is kept, the Location value becomes an absolute URL, and the old
 * headers are filtered by a keepBody flag like the plan's and by whether the host stays the same.
 */
#include "net/redirect.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>

#include "base/text.hpp"

namespace harlune::net {

std::optional<RedirectPlan> plan_redirect(int status, std::string_view method, bool hasBody, bool bodyReplayable) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      // Browsers and common clients turn these into a GET without a body;
      // HEAD stays HEAD.
      return RedirectPlan{method == "HEAD" ? "HEAD" : "GET", false};
    case 307:
    case 308:
      // Without a body the replay flag does not matter: the plan keeps the method and carries
      // keepBody false.
      if (hasBody && !bodyReplayable) return std::nullopt;
      return RedirectPlan{std::string(method), hasBody};
    default:
      return std::nullopt;
  }
}

Result<std::string> resolve_location(std::string_view base, std::string_view location) {
  auto baseUrl = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!baseUrl || !ref) return fail(Error::make("failed to parse Location header " + text::quote(location)));
  boost::urls::url out;
  auto done = boost::urls::resolve(*baseUrl, *ref, out);
  if (!done) return fail(Error::make("failed to resolve Location header " + text::quote(location)));
  // A fragment is not sent in a request: base path /a/b with Location "c#top" ends as /a/c.
  out.remove_fragment();
  return std::string(out.buffer());
}

HeaderList redirect_headers(const HeaderList& headers, bool keepBody, bool sameHost) {
  static constexpr std::array<std::string_view, 4> kBodyHeaders = {"content-type", "content-length",
                                                                   "content-encoding", "transfer-encoding"};
  static constexpr std::array<std::string_view, 6> kCredentials = {
      "authorization", "proxy-authorization", "www-authenticate", "cookie", "cookie2", "x-token"};
  auto listed = [](const auto& list, std::string_view name) {
    for (auto entry : list) {
      if (text::equal_fold(entry, name)) return true;
    }
    return false;
  };
  HeaderList out;
  for (const auto& header : headers) {
    // The two filters are independent: a dropped body on the same host still keeps Cookie, while a
    // kept body on another host still keeps Content-Type.
    if (!keepBody && listed(kBodyHeaders, header.first)) continue;
    if (!sameHost && listed(kCredentials, header.first)) continue;
    out.push_back(header);
  }
  return out;
}

}  // namespace harlune::net
