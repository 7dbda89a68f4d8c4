/*
 * Tests the text rules for server addresses: what counts as a URL, and how one configured server
 * yields both an HTTP base and a WebSocket address. The conversions work on the text alone, so
 * addresses without a scheme and empty ones have defined results too.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

namespace harlune::config {
namespace {

TEST(LooksLikeURL, SchemesIgnoringCaseAndSpace) {
  // Outer spaces and tabs and the case of the scheme do not matter, and nothing needs to follow
  // the slashes.
  for (std::string_view yes : {"http://x", "https://x", "ws://x", "wss://x", "  HTTPS://x  ", "\thttp://"}) {
    EXPECT_TRUE(LooksLikeURL(yes)) << yes;
  }
  // The scheme must come first, so a URL later in the text does not count.
  for (std::string_view no : {"", "default", "my-slug", "ftp://x", "https:/x", "http:x", "x https://y"}) {
    EXPECT_FALSE(LooksLikeURL(no)) << no;
  }
}

TEST(ServerURLs, HTTPBaseAndWSURL) {
  struct Case {
    std::string_view server, http, ws;
  };
  const Case cases[] = {
      {"https://t.example", "https://t.example", "wss://t.example/v1/agent/connect"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/agent/connect"},
      {"wss://t.example", "https://t.example", "wss://t.example/v1/agent/connect"},
      {"ws://t.example//", "http://t.example", "ws://t.example/v1/agent/connect"},
      {"https://t.example/v1/agent/connect/", "https://t.example", "wss://t.example/v1/agent/connect"},
      {"wss://t.example/base/v1/agent/connect", "https://t.example/base", "wss://t.example/base/v1/agent/connect"},
      // Only one suffix is removed.
      {"https://t/v1/agent/connect/v1/agent/connect", "https://t/v1/agent/connect",
       "wss://t/v1/agent/connect/v1/agent/connect"},
      // A capitalised scheme is not converted.
      {"HTTPS://t.example/", "HTTPS://t.example", "HTTPS://t.example/v1/agent/connect"},
      {"t.example", "t.example", "t.example/v1/agent/connect"},
      {"", "", "/v1/agent/connect"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HTTPBase(c.server), c.http) << c.server;
    EXPECT_EQ(WSURL(c.server), c.ws) << c.server;
  }
}

}  // namespace
}  // namespace harlune::config
