// The browser chat page the relay serves at "/chat": an HTML document with
// its script and style sheet beside it ("/chat/chat.js", "/chat/chat.css"),
// compiled into the program so that it works offline and loads nothing
// from any other origin. The page talks to a public URL of this relay with
// the caller's key; it holds no secret itself, so it is served to anyone.
// Pure logic: the assets and the headers they are served with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harlune::relay {

inline constexpr std::string_view kChatPath = "/chat";

struct ChatAsset {
  std::string_view ContentType;
  std::string_view Body;
};

// The asset a request path (without its query) names: "/chat" the page,
// "/chat/chat.js" and "/chat/chat.css" its parts; none for anything else.
std::optional<ChatAsset> FindChatAsset(std::string_view path);

// The address of the page on a relay reached at `publicURL`.
std::string ChatPageURL(std::string_view publicURL);

// The Content-Security-Policy source that lets the page fetch from the
// relay's public URL: that URL's origin ("https://relay.example.com:8443"),
// or 'self' when the origin cannot be written as a policy source (an IPv6
// literal, or a host with characters a policy would read as syntax).
std::string ConnectSource(std::string_view publicURL);

// The headers an asset is served with: its type, a policy that allows
// scripts and styles from the page's own origin only and fetches to
// `connectSource` only, no sniffing, no caching, no referrer, no framing.
std::vector<std::pair<std::string, std::string>> ChatHeaders(const ChatAsset& asset, std::string_view connectSource);

}  // namespace harlune::relay
