/*
 * Builds the header map in a local variable while walking the JSON object once, so a member of the
 * wrong type fails the whole call and no partial map gets out.
 */
#include "base/text.hpp"
#include "protocol/messages.hpp"

namespace harlune::protocol {

namespace {

Error bad_header(std::string_view name) {
  return Error::make("header " + text::quote(name) + ": must be string or string array");
}

}  // namespace

Result<Headers> DecodeHeaders(const bj::value& value) {
  Headers out;
  if (value.is_null()) return out;
  const bj::object* object = value.if_object();
  if (!object) return fail(Error::make("headers: expected object, got " + std::string(json::kind_name(value))));
  for (const auto& member : *object) {
    std::string_view name = member.key();
    const bj::value& v = member.value();
    std::vector<std::string> values;
    if (v.is_null()) {
      values.emplace_back();
    } else if (const bj::string* s = v.if_string()) {
      values.emplace_back(*s);
    } else if (const bj::array* a = v.if_array()) {
      // An empty array passes the loop without adding anything, so its name stays in the map with
      // no values.
      values.reserve(a->size());
      for (const auto& item : *a) {
        // A null element reads as the empty value, as a null string does.
        if (item.is_null()) {
          values.emplace_back();
        } else if (const bj::string* is = item.if_string()) {
          values.emplace_back(*is);
        } else {
          return fail(bad_header(name));
        }
      }
    } else {
      return fail(bad_header(name));
    }
    // Names that differ only in letter case stay separate entries, because the map compares bytes.
    out.insert_or_assign(std::string(name), std::move(values));
  }
  return out;
}

}  // namespace harlune::protocol
