// The one JSON layer: parsing into Boost.JSON values, key lookup that ignores
// letter case, and a writer with the program's output rules (HTML-sensitive
// characters escaped, optional two-space indentation, compact empty
// containers). Keys are written in the object's insertion order; use
// sorted_keys() where a dictionary must come out in byte order.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace harlune::json {

namespace bj = boost::json;

// Parses one JSON text. Errors carry the reader's message.
Result<bj::value> parse(std::string_view text);

// The member named `key`: an exact match first, otherwise the first member
// whose name equals `key` ignoring ASCII letter case. nullptr when absent.
const bj::value* find(const bj::object& object, std::string_view key, bool ignoreCase = true);

struct WriteOptions {
  int indent = 0;  // spaces per level; 0 writes everything on one line
};
// Encodes `value`. "<", ">", "&", U+2028 and U+2029 are written as \u escapes,
// invalid UTF-8 as U+FFFD, doubles in their shortest round-trip form.
std::string write(const bj::value& value, WriteOptions options = {});
void write_to(std::string& out, const bj::value& value, WriteOptions options = {});

// A copy of `object` with its members in ascending byte order of their names.
bj::object sorted_keys(const bj::object& object);

// The JSON type name of a value as users see it in errors: "string",
// "number", "bool", "array", "object", "null".
std::string_view kind_name(const bj::value& value);

}  // namespace harlune::json
