/*
 * Turns JSON text into Boost.JSON values and back. Parsing drives Boost's event parser with a
 * handler that stacks up finished values and corrects floating-point numbers on the way; the text
 * must hold exactly one value. Writing walks the value recursively and appends to one string, with
 * strings, doubles and line breaks each handled by a helper. Lookup and key sorting work on
 * finished objects and leave them unchanged.
 */
#include "base/json.hpp"

#include "base/text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace harlune::json {

namespace {

// Builds values like Boost.JSON's own parser, except that a number with a
// fraction or an exponent is converted again from its text with
// std::from_chars. Boost.JSON 1.81 converts some of them a unit off (and
// "0e399" to NaN), so a number read and written back would not read the same
// again.
class PreciseHandler {
 public:
  // basic_parser reads these limits from its handler and reports an error when a text exceeds one.
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    // The members are already on the stack, each key followed by its value; this folds the top n
    // pairs into one object. Arrays do the same with n values, so containers are built from the
    // inside out.
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    // Parts pile up on the stack as characters until push_key or push_string joins them with the
    // last part.
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  // A number split across input buffers arrives in parts; parse() hands the
  // parser the whole text at once, but the parts are kept all the same.
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    // Parts of an integer must be dropped here as well. A leftover "12" would otherwise be put in
    // front of a later "1.5", which would then be read as 121.5.
    number_.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    st.push_uint64(u);
    return true;
  }
  // `s` is only the last part when the number came in pieces, so the whole text is put together
  // first. The new conversion replaces `d` only if it used up all of that text.
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(s.data(), s.size());
      text = number_;
    }
    // Out of range keeps the parser's value (an infinity or a zero).
    double exact = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
    if (ec == std::errc() && end == text.data() + text.size()) {
      d = exact;
    } else if (ec == std::errc::result_out_of_range && std::isnan(d)) {
      d = 0;  // "0e999" and the like: a zero, not NaN
    }
    // `text` may be a view of `number_`, so the clearing has to wait until the conversion is
    // finished.
    number_.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  // The parser requires the comment handlers, but the default options used by parse() reject
  // comments.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  std::string number_;
};

}  // namespace

// The value stack has to be reset before anything is pushed and is released only after success.
// Passing false says that no more text follows, so a text that breaks off is an error. The parser
// stops after one complete value, so for "1 2" the unread "2" is turned into extra_data. The
// default options also limit how deeply containers may nest.
Result<bj::value> parse(std::string_view text) {
  bj::basic_parser<PreciseHandler> parser(bj::parse_options{});
  parser.handler().st.reset();
  bj::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = bj::error::extra_data;
  if (ec) return fail(Error::make(ec.message()));
  return parser.handler().st.release();
}

namespace {

void write_u_escape(std::string& out, unsigned cp) {
  out += "\\u";
  out += text::kHexDigits[(cp >> 12) & 0xf];
  out += text::kHexDigits[(cp >> 8) & 0xf];
  out += text::kHexDigits[(cp >> 4) & 0xf];
  out += text::kHexDigits[cp & 0xf];
}

// ASCII is handled byte by byte and everything else by whole UTF-8 sequences, which are copied
// unchanged if valid. A byte that starts no valid sequence gives one replacement escape and
// advances by one, so decoding resumes at the very next byte.
void write_string(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': write_u_escape(out, c); break;
        default:
          if (c < 0x20) write_u_escape(out, c);
          else out += char(c);
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = text::utf8_decode(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (cp == 0x2028 || cp == 0x2029) {
      write_u_escape(out, cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {  // not representable in JSON
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Very small and very large magnitudes use an exponent, the rest plain digits. Zero is excluded
  // because it would otherwise count as below 1e-6. The limits also keep the fixed form short
  // enough for `buf`.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // Shortest exponent form: 1e-07 -> 1e-7.
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    // to_chars writes at least two exponent digits, and e + 2 skips the "e" and the sign. 5e-07
    // loses its zero and becomes 5e-7, while 1e-10 and 1e+21 stay as they are.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    out += s;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void newline(std::string& out, const WriteOptions& o, int depth) {
  if (o.indent <= 0) return;
  out += '\n';
  out.append(static_cast<size_t>(o.indent * depth), ' ');
}

// `depth` is the level of the value itself: its elements are indented one level deeper and its
// closing bracket returns to `depth`. With an indent of 2, the 1 in {"a":[1]} gets four spaces,
// its "]" two and the last "}" none. The function recurses once per nesting level.
void write_value(std::string& out, const bj::value& v, const WriteOptions& o, int depth) {
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: {
      // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out
      // of room.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      break;
    }
    case bj::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case bj::kind::double_: write_double(out, v.get_double()); break;
    case bj::kind::string: write_string(out, v.get_string()); break;
    case bj::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) { out += "[]"; break; }
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        newline(out, o, depth + 1);
        write_value(out, e, o, depth + 1);
      }
      newline(out, o, depth);
      out += ']';
      break;
    }
    case bj::kind::object: {
      const auto& obj = v.get_object();
      if (obj.empty()) { out += "{}"; break; }
      out += '{';
      bool first = true;
      for (const auto& m : obj) {
        if (!first) out += ',';
        first = false;
        newline(out, o, depth + 1);
        write_string(out, m.key());
        out += o.indent > 0 ? ": " : ":";
        write_value(out, m.value(), o, depth + 1);
      }
      newline(out, o, depth);
      out += '}';
      break;
    }
  }
}
}  // namespace

// With members "ID" and "id" in that order, "id" finds the second by its exact name and "Id" the
// first by the scan. The pointer leads into `object` and is valid only while that member stays in
// place.
const bj::value* find(const bj::object& object, std::string_view key, bool ignoreCase) {
  if (auto it = object.find(key); it != object.end()) return &it->value();
  if (!ignoreCase) return nullptr;
  for (const auto& m : object) {
    if (text::equal_fold(m.key(), key)) return &m.value();
  }
  return nullptr;
}

std::string write(const bj::value& value, WriteOptions options) {
  std::string out;
  write_to(out, value, options);
  return out;
}

// Appends to `out` without clearing it, so a value can follow text that is already there.
void write_to(std::string& out, const bj::value& value, WriteOptions options) { write_value(out, value, options, 0); }

// Sorts pointers, so each member is copied just once, into the result. Only this level is sorted;
// nested objects keep their own order.
bj::object sorted_keys(const bj::object& object) {
  std::vector<const bj::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& m : object) members.push_back(&m);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  bj::object out;
  out.reserve(members.size());
  for (auto* m : members) out.emplace(m->key(), m->value());
  return out;
}

std::string_view kind_name(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

}  // namespace harlune::json
