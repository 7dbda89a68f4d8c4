#include "base/json.hpp"

#include "base/text.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace harlune::json {

Result<bj::value> parse(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return fail(Error::make(ec.message()));
  return v;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";

void write_u_escape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
}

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
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // Shortest exponent form: 1e-07 -> 1e-7.
    std::string s(buf, r.ptr);
    auto e = s.find('e');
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

void write_value(std::string& out, const bj::value& v, const WriteOptions& o, int depth) {
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: {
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

void write_to(std::string& out, const bj::value& value, WriteOptions options) { write_value(out, value, options, 0); }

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
