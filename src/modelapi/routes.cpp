#include "modelapi/routes.hpp"

#include <boost/regex.hpp>

#include <algorithm>
#include <array>
#include <string>

#include "base/text.hpp"
#include "modelapi/request_path.hpp"

namespace harlune::proxy {

namespace {

// "METHOD /path" of every route allowed exactly, sorted for binary search.
constexpr auto kAllowed = [] {
  std::array<std::string_view, 15> routes = {
      "GET /v1/models",           "POST /v1/chat/completions", "POST /v1/completions",
      "POST /v1/embeddings",      "POST /v1/responses",        "POST /v1/messages",
      "POST /v1/messages/count_tokens", "GET /v1beta/models",   "POST /api/chat",
      "POST /api/generate",       "POST /api/embed",           "POST /api/embeddings",
      "POST /api/show",           "GET /api/tags",             "GET /api/version",
  };
  std::sort(routes.begin(), routes.end());
  return routes;
}();

constexpr std::string_view kModelPrefix = "/v1/models/";
constexpr std::string_view kGeminiModelPrefix = "/v1beta/models/";

// Gemini model actions: POST /v1[beta]/models/<model>:<action>.
const boost::regex& geminiAction() {
  static const boost::regex re(
      "/v1(beta)?/models/[^/:]+:(generateContent|streamGenerateContent|embedContent|batchEmbedContents|countTokens)");
  return re;
}

bool hasDotSegment(std::string_view path) {
  while (true) {
    auto slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

// What follows a model prefix must be model names: no name holds a
// backslash, CR, LF or NUL, or an empty segment. Some servers read a
// backslash as "/", and would then see a path outside the allow-list.
bool isCleanModelPath(std::string_view rest) {
  if (rest.find_first_of(std::string_view("\\\r\n\0", 4)) != std::string_view::npos) return false;
  if (rest.empty()) return true;
  return !rest.starts_with('/') && !rest.ends_with('/') && rest.find("//") == std::string_view::npos;
}

bool isGeminiAction(std::string_view path) {
  try {
    return boost::regex_match(path.data(), path.data() + path.size(), geminiAction());
  } catch (const std::exception&) {
    return false;  // the matcher gave up (complexity limit): refuse
  }
}

}  // namespace

bool AllowedPath(std::string_view method, std::string_view path) {
  auto parsed = parseRequestPath(path);
  if (!parsed) return false;
  const std::string& decoded = parsed->decodedPath;
  if (hasDotSegment(decoded)) return false;

  std::string route = text::to_upper(method);
  if (route == "HEAD") route = "GET";
  const bool isGet = route == "GET";
  const bool isPost = route == "POST";
  route += ' ';
  route += decoded;
  if (std::binary_search(kAllowed.begin(), kAllowed.end(), std::string_view(route))) return true;

  // Every pattern below lies under one of the two model prefixes.
  std::string_view rest;
  if (decoded.starts_with(kModelPrefix)) {
    rest = std::string_view(decoded).substr(kModelPrefix.size());
  } else if (decoded.starts_with(kGeminiModelPrefix)) {
    rest = std::string_view(decoded).substr(kGeminiModelPrefix.size());
  } else {
    return false;
  }
  if (!isCleanModelPath(rest)) return false;
  if (isGet && decoded.starts_with(kModelPrefix) && !rest.empty()) return true;
  if (isGet && decoded.starts_with(kGeminiModelPrefix) && decoded.find(':') == std::string::npos) return true;
  return isPost && isGeminiAction(decoded);
}

}  // namespace harlune::proxy
