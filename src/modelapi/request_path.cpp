#include "modelapi/request_path.hpp"

namespace harlune::proxy {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when every "%" starts an escape of two hex digits.
bool escapesAreValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>((hexValue(s[i + 1]) << 4) | hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Bytes a query may hold as they are (RFC 3986: unreserved, sub-delims,
// ":", "@", "/" and "?"); "%" is kept because escapes were checked.
bool keptInQuery(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The query with every byte a strict parser refuses written as %XX: what
// clients send raw (spaces, "|", braces, brackets, quotes, non-ASCII text)
// reaches the local server in the standard form with the same meaning.
std::string encodeQuery(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (keptInQuery(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace

Error ValidatePath(std::string_view path) {
  bool bad = path.empty() || path[0] != '/' || path.starts_with("//") || path.starts_with("/\\") ||
             path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  return bad ? Error::make(std::string(kInvalidRequestPath)) : Error{};
}

Result<RequestPath> parseRequestPath(std::string_view path) {
  if (Error err = ValidatePath(path)) return fail(err);
  // Parsed as leniently as common HTTP stacks parse a request target: any
  // byte but a control character, and percent escapes must be well formed.
  // A strict RFC 3986 parser would refuse what real clients send unencoded
  // (a space, "|", "{", non-ASCII model names).
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return fail(Error::make(std::string(kInvalidRequestPath)));
  }
  if (!escapesAreValid(path)) return fail(Error::make(std::string(kInvalidRequestPath)));
  std::string_view rest = path.substr(0, path.find('#'));  // the fragment is dropped
  std::size_t mark = rest.find('?');
  RequestPath out;
  out.decodedPath = percentDecode(rest.substr(0, mark));
  if (mark != std::string_view::npos) out.query = encodeQuery(rest.substr(mark + 1));
  return out;
}

}  // namespace harlune::proxy
