/*
 * Checks in one table how ChatURL joins the app's address with either a tunnel URL and token or an
 * endpoint name.
 */
#include "tunnel/chat.hpp"

#include <gtest/gtest.h>

namespace harlune::tunnel {
namespace {

// A token wins over an endpoint and goes into the fragment, which browsers do not send to the
// server. Trailing slashes are dropped, and an address left empty by that takes the default.
TEST(ChatURL, Forms) {
  struct Case {
    std::string app, publicURL, token, endpoint, want;
  } cases[] = {
      {"https://app.example//", "https://x.tunnel.example/a", "tok en", "team-a",
       "https://app.example/chat#url=https%3A%2F%2Fx.tunnel.example%2Fa&token=tok+en"},
      {"https://app.example", "", "", "team-a", "https://app.example/chat?endpoint=team-a"},
      {"https://app.example", "https://x", "", "", "https://app.example/chat"},
      {"https://app.example/", "u", "", "a b&c/\xC3\xA4~._-", "https://app.example/chat?endpoint=a+b%26c%2F%C3%A4~._-"},
      {"", "", "", "", "https://app.harlune.dev/chat"},
      {"///", "", "t", "", "https://app.harlune.dev/chat#url=&token=t"},
  };
  for (const Case& c : cases) EXPECT_EQ(ChatURL(c.app, c.publicURL, c.token, c.endpoint), c.want) << c.app;
}

}  // namespace
}  // namespace harlune::tunnel
