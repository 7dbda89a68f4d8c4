/*
 * Matches names by scanning linearly and ignoring letter case; both filter predicates read the
 * same hop-by-hop table, so an entry added there affects both.
 */
#include "proxy/headers.hpp"

#include <array>

#include "base/text.hpp"

namespace harlune::proxy {

namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
    "te",         "trailer",    "transfer-encoding",  "upgrade",
};

constexpr std::array<std::string_view, 4> kRequestOnly = {"host", "content-length", "x-token", "cookie"};

bool inSet(std::string_view name, const auto& set) {
  for (std::string_view entry : set) {
    if (text::equal_fold(name, entry)) return true;
  }
  return false;
}

}  // namespace

std::string_view first(const Headers& headers, std::string_view name) {
  // The map orders by bytes, so find() would miss other spellings. Given "X-A" and "x-a", "X-A"
  // wins unless its list is empty. The returned view points into `headers`.
  for (const auto& [key, values] : headers) {
    if (!values.empty() && text::equal_fold(key, name)) return values.front();
  }
  return {};
}

bool isHopByHop(std::string_view name) { return inSet(name, kHopByHop); }

bool isNeverForwarded(std::string_view name) { return inSet(name, kHopByHop) || inSet(name, kRequestOnly); }

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // A digit after "-" uses up the capital: "x-1a" becomes "X-1a".
    upper = c == '-';
  }
  return out;
}

}  // namespace harlune::proxy
