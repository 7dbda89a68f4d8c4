/*
 * Collects the API keys a request presents in its headers and query, and builds the copies of both
 * that go on without them. PresentedKeys reads the keys, while RelayedHeaders and QueryWithoutKey
 * drop them. A new credential form therefore has to be added on both sides: one that is only read
 * here would also be passed on.
 */
#include "relay/caller_auth.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/text.hpp"
#include "relay/peer_path.hpp"

namespace harlune::relay {

namespace {

constexpr std::string_view kBearer = "bearer ";

bool isCredential(std::string_view name) {
  return text::equal_fold(name, "authorization") || text::equal_fold(name, "x-api-key") ||
         text::equal_fold(name, "x-goog-api-key");
}

bool notRelayed(std::string_view name) {
  for (std::string_view n : {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
                             "te", "trailer", "transfer-encoding", "upgrade", "host", "cookie", "expect", "x-token",
                             "forwarded", "x-real-ip"}) {
    if (text::equal_fold(name, n)) return true;
  }
  // The fleet's own headers (its secret among them) stay between its nodes.
  if (name.size() > kFleetHeaderPrefix.size() &&
      text::equal_fold(name.substr(0, kFleetHeaderPrefix.size()), kFleetHeaderPrefix)) {
    return true;
  }
  // 12 is the length of "x-forwarded-", so X-Forwarded-For and X-Forwarded-Proto match in any
  // letter case.
  return name.size() > 12 && text::equal_fold(name.substr(0, 12), "x-forwarded-");
}

// Percent-decoded text; text that is not validly encoded stays as it is.
std::string decoded(std::string_view s, bool plusIsSpace) {
  auto valid = boost::urls::make_pct_string_view(s);
  if (!valid) return std::string(s);
  boost::urls::encoding_opts opt;
  opt.space_as_plus = plusIsSpace;
  return valid->decode(opt);
}

// Whether one "name=value" part of a query is a "key" parameter.
bool isKeyParam(std::string_view part) { return decoded(part.substr(0, part.find('=')), true) == "key"; }

// A part without '=' has an empty value, which PresentedKeys skips.
std::string paramValue(std::string_view part) {
  auto eq = part.find('=');
  return eq == std::string_view::npos ? std::string() : decoded(part.substr(eq + 1), true);
}

template <class Fn>
void eachParam(std::string_view query, Fn fn) {
  // An empty part between two '&' reaches fn as well; a trailing '&' adds none.
  while (!query.empty()) {
    auto amp = query.find('&');
    fn(query.substr(0, amp));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::vector<std::string> PresentedKeys(const net::HeaderList& headers, std::string_view query) {
  std::vector<std::string> keys;
  // The outer loop fixes the order: keys come out by kind of header, not by position in the
  // request, and a repeated header adds each of its values.
  for (std::string_view name : {"authorization", "x-api-key", "x-goog-api-key"}) {
    for (const auto& [n, v] : headers) {
      if (!text::equal_fold(n, name)) continue;
      std::string_view value = text::trim(v);
      if (name == "authorization") {
        // Another scheme such as Basic, or a scheme with nothing after it, presents no key.
        if (value.size() <= kBearer.size() || !text::equal_fold(value.substr(0, kBearer.size()), kBearer)) continue;
        value = text::trim(value.substr(kBearer.size()));
      }
      if (!value.empty()) keys.emplace_back(value);
    }
  }
  eachParam(query, [&](std::string_view part) {
    // Names are compared decoded, so "k%65y=abc" presents the key abc.
    if (!isKeyParam(part)) return;
    std::string value = paramValue(part);
    if (!value.empty()) keys.push_back(std::move(value));
  });
  return keys;
}

protocol::Headers RelayedHeaders(const net::HeaderList& headers) {
  protocol::Headers out;
  for (const auto& [name, value] : headers) {
    if (isCredential(name) || notRelayed(name)) continue;
    out[name].push_back(value);
  }
  return out;
}

std::string QueryWithoutKey(std::string_view query) {
  std::string out;
  eachParam(query, [&](std::string_view part) {
    // "a=1&&key=s&b=2" becomes "a=1&b=2"; the parts kept are copied still encoded.
    if (part.empty() || isKeyParam(part)) return;
    if (!out.empty()) out += '&';
    out.append(part);
  });
  return out;
}

}  // namespace harlune::relay
