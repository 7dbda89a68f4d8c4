// The browser chat page: what the relay serves at "/chat" and with which
// headers, the policy source derived from the public URL, and the start-up
// line that names the page.
#include <gmock/gmock.h>

#include <sstream>

#include "relay/chat_page.hpp"
#include "relay/console.hpp"
#include "relay_fixture.hpp"

namespace harlune::relay::test {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ChatPage, ConnectSourceIsThePublicOriginWhenAPolicyCanNameIt) {
  struct Case {
    std::string publicURL;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"https://Relay.Example.COM/behind/a/proxy", "https://relay.example.com"},
      {"HTTPS://relay.example.com:8443?x#y", "https://relay.example.com:8443"},
      {"http://[::1]:8787", "'self'"},                // no IPv6 literal in a policy source
      {"https://evil.example;script-src *", "'self'"},  // would add a directive
      {"https://a.example,b.example", "'self'"},       // would add a policy
      {"https://user@relay.example.com", "'self'"},
      {"https://relay.example.com:80a", "'self'"},
      {"https://relay.example.com:", "'self'"},
      {"ftp://relay.example.com", "'self'"},
      {"", "'self'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectSource(c.publicURL), c.source) << c.publicURL;
  }
}

TEST(ChatPage, AssetsAreTheRealPageAndItsParts) {
  auto page = FindChatAsset("/chat");
  auto script = FindChatAsset("/chat/chat.js");
  auto style = FindChatAsset("/chat/chat.css");
  // Stops the test here if a lookup failed, because the lines below dereference all three results.
  ASSERT_TRUE(page && script && style);
  // The types are matched loosely here; the exact values with their charset are compared over HTTP
  // in ServesThePageToAnyoneWithItsOwnHeaders.
  EXPECT_THAT(page->ContentType, HasSubstr("text/html"));
  EXPECT_THAT(script->ContentType, HasSubstr("text/javascript"));
  EXPECT_THAT(style->ContentType, HasSubstr("text/css"));
  // The page loads its parts from its own origin and has nothing inline,
  // which the policy would block.
  EXPECT_THAT(std::string(page->Body), AllOf(HasSubstr("<script src=\"chat/chat.js\""),
                                             HasSubstr("href=\"chat/chat.css\""), Not(HasSubstr("<script>")),
                                             Not(HasSubstr("style=")), Not(ContainsRegex(" on[a-z]+="))));
  // Model output goes in as text only.
  EXPECT_THAT(std::string(script->Body), AllOf(HasSubstr("appendData"), HasSubstr("/v1/chat/completions"),
                                               Not(HasSubstr("innerHTML")), Not(HasSubstr("localStorage")),
                                               Not(HasSubstr("document.cookie")), Not(HasSubstr("eval("))));
  EXPECT_THAT(std::string(style->Body), HasSubstr("prefers-color-scheme: dark"));
  // Lookup takes the exact path. A trailing slash, a dot segment, a capital letter or the bare
  // file name finds nothing, so the function does no normalizing of its own.
  for (std::string_view other : {"/chat/", "/chat/chat.html", "/chat/../chat", "/Chat", "/chat.js", ""}) {
    EXPECT_FALSE(FindChatAsset(other)) << other;
  }
}

// The second Console argument picks the form: false writes aligned text, true writes JSON. The
// same addresses go to both, so the two reports can be compared for the same page URL.
TEST(ChatPage, ListeningNamesThePageInBothForms) {
  std::ostringstream text, json;
  Console(text, false, false).Listening("http://127.0.0.1:8787", "https://relay.example.com",
                                        "https://relay.example.com/chat", true);
  Console(json, true, false).Listening("http://127.0.0.1:8787", "https://relay.example.com",
                                       "https://relay.example.com/chat", true);
  // The run of spaces and the line end are part of the match, so a change to the column width of
  // the text report breaks this test and the matching check at the end of
  // ServesThePageToAnyoneWithItsOwnHeaders.
  EXPECT_THAT(text.str(), HasSubstr("Chat page         https://relay.example.com/chat\n"));
  EXPECT_THAT(json.str(), HasSubstr(R"("chatUrl":"https://relay.example.com/chat")"));
  // The slash that ends the public URL is not doubled when "/chat" is joined to it.
  EXPECT_EQ(ChatPageURL("https://relay.example.com/"), "https://relay.example.com/chat");
}

// Adds nothing to the fixture; it gives these tests their own suite name.
class ChatPageTest : public RelayTest {};

TEST_F(ChatPageTest, ServesThePageToAnyoneWithItsOwnHeaders) {
  StartRelay();
  // Read from the running relay, since both the connect-src directive and the start-up report are
  // checked against it.
  const std::string origin = relay->PublicURL();
  struct Case {
    std::string path;
    std::string contentType;
    std::string_view body;
  };
  // The expected bodies come from FindChatAsset, so this compares what travels over HTTP with the
  // stored assets. The rows keep views after the lookup results are gone, which relies on the
  // asset bytes outliving them. The "?endpoint=prod" row shows that a query does not change which
  // asset is served.
  const std::vector<Case> cases = {
      {"/chat", "text/html; charset=utf-8", FindChatAsset("/chat")->Body},
      {"/chat?endpoint=prod", "text/html; charset=utf-8", FindChatAsset("/chat")->Body},
      {"/chat/chat.js", "text/javascript; charset=utf-8", FindChatAsset("/chat/chat.js")->Body},
      {"/chat/chat.css", "text/css; charset=utf-8", FindChatAsset("/chat/chat.css")->Body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // No key of any kind: the page holds no secret.
    auto got = CallSync("GET", c.path, {});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.header("Content-Type"), c.contentType);
    EXPECT_EQ(got.body, c.body);
    const std::string policy = got.header("Content-Security-Policy");
    // The semicolon inside the patterns matters: "script-src 'self';" matches only if 'self' is
    // the last source in that directive, so an added source would fail the test.
    EXPECT_THAT(policy, AllOf(HasSubstr("default-src 'none'"), HasSubstr("script-src 'self';"),
                              HasSubstr("style-src 'self';"), HasSubstr("connect-src " + origin + ";"),
                              HasSubstr("frame-ancestors 'none'"), Not(HasSubstr("unsafe")), Not(HasSubstr("sandbox"))));
    EXPECT_EQ(got.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(got.header("Cache-Control"), "no-store");
    EXPECT_EQ(got.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(got.header("Set-Cookie"), "");
  }

  // HEAD must carry the same policy as GET but no body.
  auto head = CallSync("HEAD", "/chat", {});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_THAT(head.header("Content-Security-Policy"), HasSubstr("connect-src " + origin + ";"));

  // A known path with the wrong method is 405, while unknown paths are 404. "/chatter" shows that
  // the route is not a plain prefix match on "/chat".
  EXPECT_EQ(CallSync("POST", "/chat", {}, "x").status, 405);
  EXPECT_EQ(CallSync("GET", "/chat/", {}).status, 404);
  EXPECT_EQ(CallSync("GET", "/chat/secret.txt", {}).status, 404);
  EXPECT_EQ(CallSync("GET", "/chatter", {}).status, 404);

  // The start-up report names the page.
  EXPECT_THAT(output.str(), HasSubstr("Chat page         " + origin + "/chat"));
}

}  // namespace
}  // namespace harlune::relay::test
