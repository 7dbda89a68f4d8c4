/*
 * Builds and takes apart the target one node sends another: a fixed prefix, two ids as single
 * percent-encoded segments, then the path and query untouched. The two directions must change
 * together, since the parser ends an id at the first raw '/', which the encoder never leaves
 * inside one. Neither keeps any state.
 */
#include "relay/peer_path.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace harlune::relay {

namespace {

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string encodeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (unreserved(c)) {
      out += c;
      continue;
    }
    // Unsigned first: where char is signed, a byte such as 0xC3 would be negative and index before
    // the start of kHex. Here it gives "%C3".
    auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

// A non-empty segment, percent-decoded; nullopt when it is not one
// PeerTarget writes or decodes to nothing.
std::optional<std::string> decodeSegment(std::string_view s) {
  // PeerTarget escapes a '?': a raw one is the start of a query.
  if (s.find('?') != std::string_view::npos) return std::nullopt;
  // Malformed escapes such as "%4" or "%zz" are refused here, before anything is decoded.
  auto valid = boost::urls::make_pct_string_view(s);
  if (!valid) return std::nullopt;
  std::string out = valid->decode(boost::urls::encoding_opts{});
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::string PeerTarget(std::string_view agentID, std::string_view providerID, std::string_view pathAndQuery) {
  std::string out(kPeerPrefix);
  out += encodeSegment(agentID);
  out += kPeerProviders;
  out += encodeSegment(providerID);
  out += pathAndQuery;
  return out;
}

std::optional<PeerRequest> ParsePeerTarget(std::string_view target) {
  if (!target.starts_with(kPeerPrefix)) return std::nullopt;
  target.remove_prefix(kPeerPrefix.size());
  auto slash = target.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto agent = decodeSegment(target.substr(0, slash));
  // The slash itself stays, because kPeerProviders begins with one.
  target.remove_prefix(slash);
  if (!agent || !target.starts_with(kPeerProviders)) return std::nullopt;
  target.remove_prefix(kPeerProviders.size());
  slash = target.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto provider = decodeSegment(target.substr(0, slash));
  if (!provider) return std::nullopt;
  // Path keeps its leading '/' and its escapes: after "/providers/", "p/v1/x?y=1" gives
  // "/v1/x?y=1".
  return PeerRequest{std::move(*agent), std::move(*provider), std::string(target.substr(slash))};
}

}  // namespace harlune::relay
