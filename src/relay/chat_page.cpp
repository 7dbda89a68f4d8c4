#include "relay/chat_page.hpp"

#include "base/text.hpp"
#include "relay/chat_assets.hpp"

namespace harlune::relay {

namespace {

constexpr std::string_view kSelf = "'self'";

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<ChatAsset> FindChatAsset(std::string_view path) {
  if (path == kChatPath) return ChatAsset{"text/html; charset=utf-8", chat_assets::Html()};
  if (path == "/chat/chat.js") return ChatAsset{"text/javascript; charset=utf-8", chat_assets::Script()};
  if (path == "/chat/chat.css") return ChatAsset{"text/css; charset=utf-8", chat_assets::Style()};
  return std::nullopt;
}

std::string ChatPageURL(std::string_view publicURL) {
  while (publicURL.ends_with('/')) publicURL.remove_suffix(1);
  return std::string(publicURL) + std::string(kChatPath);
}

std::string ConnectSource(std::string_view publicURL) {
  std::string_view scheme;
  for (std::string_view s : {"http://", "https://"}) {
    if (text::to_lower(publicURL.substr(0, s.size())) == s) scheme = s;
  }
  if (scheme.empty()) return std::string(kSelf);
  std::string_view rest = publicURL.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A policy source has no user information and no bracketed IPv6 host, and
  // a ';' or ',' in it would start another directive or policy.
  std::string_view host = authority, port;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty() || !allDigits(port)) return std::string(kSelf);
  }
  if (host.empty()) return std::string(kSelf);
  for (char c : host) {
    if (!hostChar(c)) return std::string(kSelf);
  }
  std::string source = std::string(scheme) + text::to_lower(host);
  if (!port.empty()) source += ":" + std::string(port);
  return source;
}

std::vector<std::pair<std::string, std::string>> ChatHeaders(const ChatAsset& asset, std::string_view connectSource) {
  // The page needs nothing but its own script and style sheet and fetches
  // to the relay; everything else (images, frames, forms, plugins, <base>)
  // stays off, so text that slipped into the document could not act.
  std::string policy = "default-src 'none'; script-src 'self'; style-src 'self'; connect-src " +
                       std::string(connectSource) +
                       "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return {
      {"Content-Type", std::string(asset.ContentType)},
      {"Content-Security-Policy", std::move(policy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      // The page is small; a stale copy after an upgrade would talk to the
      // relay in an older way.
      {"Cache-Control", "no-store"},
  };
}

}  // namespace harlune::relay
