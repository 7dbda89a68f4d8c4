// What a client does with a 3xx answer: which redirects are followed, with
// which method and body, and which headers may travel to the new place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http_client.hpp"

namespace harlune::net {

struct RedirectPlan {
  std::string method;
  bool keepBody = false;  // 307/308 resend the body; the others drop it
};

// The plan for following a `status` answer to a `method` request, or
// nullopt when the answer is returned as it is: not a followed redirect
// status, or a 307/308 whose body cannot be sent again.
std::optional<RedirectPlan> plan_redirect(int status, std::string_view method, bool hasBody, bool bodyReplayable);

// The absolute URL a Location value points at, resolved against `base`.
Result<std::string> resolve_location(std::string_view base, std::string_view location);

// The headers for the next hop: body headers go when the body is dropped;
// credentials (Authorization, Cookie, X-Token and the like) go when the host
// changes, so a redirect never hands them to another server.
HeaderList redirect_headers(const HeaderList& headers, bool keepBody, bool sameHost);

}  // namespace harlune::net
