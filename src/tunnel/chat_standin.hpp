// Temporary: the chat link and the state-file removal until their real
// versions land next to this file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "config/config.hpp"

namespace harlune::tunnel {
namespace {

// Escapes byte by byte for a query component. The unsigned loop variable matters: bytes above 127
// would otherwise be negative and index outside the hex table.
inline std::string chatEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
        ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      // High four bits first, then the low four: "/" is 0x2F and becomes "%2F".
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

inline std::string ChatURL(std::string_view appURL, std::string_view publicURL, std::string_view token,
                           std::string_view endpoint) {
  std::string base(appURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Tested after the slashes are gone, so "/" also selects the default.
  if (base.empty()) base = std::string(config::DefaultAppURL);
  base += "/chat";
  if (!token.empty()) return base + "#url=" + chatEscape(publicURL) + "&token=" + chatEscape(token);
  if (!endpoint.empty()) return base + "?endpoint=" + chatEscape(endpoint);
  return base;
}

// Best effort: an empty path means there is no file, and the error_code overload keeps a missing
// file or a failed removal from throwing.
inline void removeAnonState(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace
}  // namespace harlune::tunnel
