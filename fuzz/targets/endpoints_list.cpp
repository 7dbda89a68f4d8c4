// The endpoint listing of the tunnel server and the message of a refused one.
// A listing that reads, written back with the encoders the JSON output uses,
// reads as the same listing.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json.hpp"
#include "endpoints/json.hpp"
#include "fuzz_target.hpp"

using namespace harlune;

FUZZ_TARGET(endpoints_list) {
  std::string message = endpoints::errMessage(input);
  FUZZ_CHECK(!message.empty(), "empty refusal message");
  auto list = endpoints::DecodeList(input);
  if (!list) return;
  boost::json::array endpointsJson;
  for (const auto& e : list->Endpoints) endpointsJson.push_back(endpoints::EncodeEndpoint(e));
  boost::json::object o;
  o.emplace("endpoints", std::move(endpointsJson));
  o.emplace("limits", endpoints::EncodeLimits(list->Limits));
  std::string text = json::write(o);
  auto again = endpoints::DecodeList(text);
  FUZZ_CHECK(again, text + ": " + again.error().message());
  FUZZ_CHECK(*again == *list, text);
}
