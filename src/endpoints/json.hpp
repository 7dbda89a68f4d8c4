// The JSON forms of the endpoint records: reading a listing as the server
// sends it, writing endpoints and limits as `endpoints --json` prints them,
// and the message of a refused listing.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "endpoints/endpoint.hpp"

namespace harlune::endpoints {

// Reads the body of a successful listing. Keys match ignoring letter case,
// unknown keys are ignored, null counts as absent, and an endpoint without
// "enabled" is enabled. A member of the wrong type is an error naming it.
Result<List> DecodeList(std::string_view body);

// {"id", "slug", "name", "description" (left out when empty), "enabled",
// "isDefault", "url", "machines": {"online", "total"}}, in that order.
boost::json::value EncodeEndpoint(const Endpoint& endpoint);
// {"plan" (left out when empty), "maxEndpoints", "used", "canCreate"}.
boost::json::value EncodeLimits(const Limits& limits);

// What a refused listing says: the "message" of its "error" object when the
// body has one, else the body trimmed and cut to 200 bytes, else "no details".
std::string errMessage(std::string_view body);

}  // namespace harlune::endpoints
