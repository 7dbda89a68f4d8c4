/*
 * Converts endpoint listings between JSON and records, and draws a short message from a refusal's
 * body. DecodeList parses the body and walks it with members, which hands each non-null member to
 * a callback; that matches the key regardless of letter case and passes the value to the reader
 * for its type. The first mismatch stops the walk and travels up as an Error, so a caller gets a
 * whole list or none. Unknown keys are ignored, which lets the server add members.
 */
#include "endpoints/json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>

#include "base/json.hpp"
#include "base/text.hpp"

namespace harlune::endpoints {

namespace {

namespace bj = boost::json;

// A refusal's message is shown on one line; a whole HTML page is not.
constexpr std::size_t kMessageBytes = 200;

Error want(std::string_view key, std::string_view kind, const bj::value& got) {
  return Error::make("member " + text::quote(key) + ": want " + std::string(kind) + ", got " +
                     std::string(json::kind_name(got)));
}

// The type of `out` selects among the read overloads. An empty Error means success, and on a
// mismatch `out` keeps its value.
Error read(std::string_view key, const bj::value& v, std::string& out) {
  if (!v.is_string()) return want(key, "string", v);
  out = v.get_string();
  return {};
}

Error read(std::string_view key, const bj::value& v, bool& out) {
  if (!v.is_bool()) return want(key, "boolean", v);
  out = v.get_bool();
  return {};
}

// Counts are whole numbers; 1.5 or 1e3 is refused.
Error read(std::string_view key, const bj::value& v, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  // An unsigned value is taken only up to 9223372036854775807; one more would turn negative in the
  // cast.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return {};
  }
  return want(key, "integer", v);
}

// Calls `member(key, value)` for each member that is not null, in order, so
// that a later spelling of a key overrides an earlier one. Null or a
// missing object leaves everything as it is.
template <class Fn>
Error members(std::string_view what, const bj::value& v, Fn member) {
  if (v.is_null()) return {};
  if (!v.is_object()) return want(what, "object", v);
  for (const auto& m : v.get_object()) {
    // Null counts as absent, so {"enabled": null} leaves an endpoint enabled.
    if (m.value().is_null()) continue;
    if (Error err = member(std::string_view(m.key()), m.value())) return err;
  }
  return {};
}

Error readMachines(const bj::value& v, Machines& out) {
  return members("machines", v, [&](std::string_view key, const bj::value& value) -> Error {
    // Errors name the key in the spelling given here, whatever letter case the body used.
    if (text::equal_fold(key, "online")) return read("online", value, out.Online);
    if (text::equal_fold(key, "total")) return read("total", value, out.Total);
    return {};
  });
}

// Decodes through a record preset as the server means absent members:
// enabled unless it says otherwise.
Error readEndpoint(const bj::value& v, Endpoint& out) {
  // Filled apart from `out`, which therefore changes only when the whole endpoint was readable.
  Endpoint plain;
  plain.Enabled = true;
  Error err = members("endpoint", v, [&](std::string_view key, const bj::value& value) -> Error {
    if (text::equal_fold(key, "id")) return read("id", value, plain.ID);
    if (text::equal_fold(key, "slug")) return read("slug", value, plain.Slug);
    if (text::equal_fold(key, "name")) return read("name", value, plain.Name);
    if (text::equal_fold(key, "description")) return read("description", value, plain.Description);
    if (text::equal_fold(key, "enabled")) return read("enabled", value, plain.Enabled);
    if (text::equal_fold(key, "isDefault")) return read("isDefault", value, plain.IsDefault);
    if (text::equal_fold(key, "url")) return read("url", value, plain.URL);
    if (text::equal_fold(key, "machines")) return readMachines(value, plain.Machines);
    return {};
  });
  if (err) return err;
  out = std::move(plain);
  return {};
}

Error readEndpoints(const bj::value& v, std::vector<Endpoint>& out) {
  // Null needs no case here: members drops a null "endpoints" before this is called, and the list
  // stays empty.
  if (!v.is_array()) return want("endpoints", "array", v);
  const bj::array& a = v.get_array();
  // If the body has both "endpoints" and "Endpoints", the later one replaces the list instead of
  // adding to it. Limits differ: a second spelling there overwrites only the members it contains.
  out.clear();
  out.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    Endpoint e;
    // The index counts from 0, so a fault in the second entry is reported under "endpoint 1".
    if (Error err = readEndpoint(a[i], e)) return wrap(err, "endpoint " + std::to_string(i));
    out.push_back(std::move(e));
  }
  return {};
}

Error readLimits(const bj::value& v, Limits& out) {
  return members("limits", v, [&](std::string_view key, const bj::value& value) -> Error {
    if (text::equal_fold(key, "plan")) return read("plan", value, out.Plan);
    if (text::equal_fold(key, "maxEndpoints")) return read("maxEndpoints", value, out.MaxEndpoints);
    if (text::equal_fold(key, "used")) return read("used", value, out.Used);
    if (text::equal_fold(key, "canCreate")) return read("canCreate", value, out.CanCreate);
    return {};
  });
}

}  // namespace

// Succeeds with an empty list and zero limits when the body is JSON null or an object without
// known members; any other kind of JSON value is an error.
Result<List> DecodeList(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return fail(value.error());
  List list;
  Error err = members("listing", *value, [&](std::string_view key, const bj::value& v) -> Error {
    if (text::equal_fold(key, "endpoints")) return readEndpoints(v, list.Endpoints);
    if (text::equal_fold(key, "limits")) return readLimits(v, list.Limits);
    return {};
  });
  if (err) return fail(err);
  return list;
}

// A Boost.JSON object keeps insertion order, so the order of these calls is the order in which the
// members are printed.
bj::value EncodeEndpoint(const Endpoint& e) {
  bj::object o;
  o.emplace("id", e.ID);
  o.emplace("slug", e.Slug);
  o.emplace("name", e.Name);
  if (!e.Description.empty()) o.emplace("description", e.Description);
  o.emplace("enabled", e.Enabled);
  o.emplace("isDefault", e.IsDefault);
  o.emplace("url", e.URL);
  bj::object machines;
  machines.emplace("online", e.Machines.Online);
  machines.emplace("total", e.Machines.Total);
  o.emplace("machines", std::move(machines));
  return o;
}

// Zero and false are written out like other values; only an empty plan is dropped.
bj::value EncodeLimits(const Limits& l) {
  bj::object o;
  if (!l.Plan.empty()) o.emplace("plan", l.Plan);
  o.emplace("maxEndpoints", l.MaxEndpoints);
  o.emplace("used", l.Used);
  o.emplace("canCreate", l.CanCreate);
  return o;
}

// Prefers a non-empty string at error.message, returned in full: {"error":{"message":"slug
// taken"}} gives "slug taken". Any other body, including {"error":"slug taken"}, comes back as its
// own trimmed text, cut to kMessageBytes.
std::string errMessage(std::string_view body) {
  if (auto value = json::parse(body); value && value->is_object()) {
    const bj::value* error = json::find(value->get_object(), "error");
    if (error && error->is_object()) {
      const bj::value* message = json::find(error->get_object(), "message");
      if (message && message->is_string() && !message->get_string().empty()) return std::string(message->get_string());
    }
  }
  std::string_view trimmed = text::trim(body);
  // The callers put this after a colon, so an empty body still has to yield some words.
  if (trimmed.empty()) return "no details";
  return std::string(trimmed.substr(0, kMessageBytes));
}

}  // namespace harlune::endpoints
