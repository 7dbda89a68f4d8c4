/*
 * Checks the two steps that decide where a request goes: taking a URL apart into connection
 * details and request target, and working out the follow-up to a redirect. The tests are tables,
 * one row per input, and call the functions directly, without a server or a loop. Refused input
 * shows up as an empty result, so the rows that succeed check for a value before they read its
 * fields.
 */
#include <gtest/gtest.h>

#include "net/redirect.hpp"
#include "net/url_target.hpp"

namespace harlune::net {
namespace {

TEST(ParseTarget, TakesUrlsApart) {
  struct Case {
    std::string url;
    bool websocket;
    std::string host, hostHeader, target, poolKey;
    std::uint16_t port;
    bool tls;
  };
  // In the HTTPS row the scheme and host become lower case and the port becomes 443. The path and
  // query keep their escapes, as decoding %2F would change what is asked for, and the fragment is
  // dropped because it is not sent to servers.
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:11434", false, "127.0.0.1", "127.0.0.1:11434", "/", "http://127.0.0.1:11434", 11434, false},
           {"HTTPS://Example.COM/a%20b?q=1&r=%2F#frag", false, "example.com", "example.com", "/a%20b?q=1&r=%2F",
            "https://example.com:443", 443, true},
           {"http://[::1]:8080/v1/models", false, "::1", "[::1]:8080", "/v1/models", "http://[::1]:8080", 8080, false},
           {"http://localhost:80/x", false, "localhost", "localhost:80", "/x", "http://localhost:80", 80, false},
           {"wss://tunnel.example/v1/agent/connect", true, "tunnel.example", "tunnel.example", "/v1/agent/connect",
            "wss://tunnel.example:443", 443, true},
           {"ws://127.0.0.1:9/?a=b", true, "127.0.0.1", "127.0.0.1:9", "/?a=b", "ws://127.0.0.1:9", 9, false},
           // An escaped name that decodes to a plain one is that name.
           {"http://Local%2Dhost:81/", false, "local-host", "local-host:81", "/", "http://local-host:81", 81, false},
           {"http://my_box.lan/", false, "my_box.lan", "my_box.lan", "/", "http://my_box.lan:80", 80, false},
       }) {
    SCOPED_TRACE(c.url);
    auto t = parse_target(c.url, c.websocket);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->hostHeader, c.hostHeader);
    EXPECT_EQ(t->target, c.target);
    EXPECT_EQ(t->poolKey, c.poolKey);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->tls, c.tls);
  }
}

TEST(ParseTarget, RefusesWhatCannotBeRequested) {
  struct Case {
    std::string url;
    // Has to agree with the scheme: the first two rows are well-formed URLs refused only because
    // ws comes with false and http with true.
    bool websocket;
  };
  // Ports must lie in 1 to 65535, so both 0 and 70000 fail. The row with %0d%0a would decode to a
  // line break inside the host, and so inside the Host header.
  for (const Case& c : std::vector<Case>{{"ws://127.0.0.1/", false},
                                         {"http://127.0.0.1/", true},
                                         {"http://127.0.0.1:0/", false},
                                         {"http://127.0.0.1:70000/", false},
                                         {"http://u:p@127.0.0.1/", false},
                                         {"http://bad%0d%0ahost/", false},
                                         // Escaped hosts must decode to a host name.
                                         {"http://a%23b/x", false},
                                         {"http://a%3A1/", false},
                                         {"http://a%7Fb/", false},
                                         {"http://a%22b/", false},
                                         {"http://a%3Fb/", false},
                                         {"http://a%25b/", false},
                                         {"http://a%5Cb/", false},
                                         {"http://a%2Fb/", false},
                                         {"http://caf%C3%A9.example/", false},
                                         {"http://a%20b/", false},
                                         {"http://a!b/", false},
                                         // Texts that start like an IPv4 address are not names: the
                                         // decoded "7.0.0.1b" would be read as 7.0.0.1 and a path.
                                         {"http://%37.0.0.1b/", false},
                                         {"Http://%37.0.0.1b", false},
                                         {"http://%31.2.3.4/", false},
                                         {"http://1.2.3.4b/", false},
                                         {"http://1.2.3.4b:8080/x", false},
                                         {"http://1.2.3.4.example/", false},
                                         {"/relative", false},
                                         {"", false}}) {
    EXPECT_FALSE(parse_target(c.url, c.websocket)) << c.url;
  }
  // The message quotes the URL as given but the host as decoded, here %23 as "#", which shows why
  // it was refused. In the third message below the quoted host includes the port.
  auto escaped = parse_target("http://a%23b/x");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message(), "parse \"http://a%23b/x\": invalid host \"a#b\"");
  auto quad = parse_target("http://%37.0.0.1b/");
  ASSERT_FALSE(quad);
  EXPECT_EQ(quad.error().message(), "parse \"http://%37.0.0.1b/\": invalid host \"7.0.0.1b\"");
  auto trailing = parse_target("http://1.2.3.4b:8080/x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "parse \"http://1.2.3.4b:8080/x\": invalid host \"1.2.3.4b:8080\"");
}

TEST(Redirects, PlanByStatusMethodAndBody) {
  struct Case {
    int status;
    std::string method;
    bool hasBody, replayable;
    // Empty when the redirect is not to be followed.
    std::optional<std::string> method2;
    bool keepBody;
  };
  // A body that cannot be replayed matters only if it has to be sent again. 301 turns POST into
  // GET and drops the body, so that row still gets a plan; 308 must repeat the PUT with its body
  // and gets none. 307 for a GET without a body goes ahead although replayable is false.
  for (const Case& c : std::vector<Case>{
           {301, "POST", true, false, "GET", false},
           {302, "HEAD", false, true, "HEAD", false},
           {303, "PUT", true, true, "GET", false},
           {307, "POST", true, true, "POST", true},
           {308, "PUT", true, false, std::nullopt, false},
           {307, "GET", false, false, "GET", false},
           {300, "GET", false, true, std::nullopt, false},
           {304, "GET", false, true, std::nullopt, false},
       }) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    auto plan = plan_redirect(c.status, c.method, c.hasBody, c.replayable);
    // Stops the test on a mismatch, so inside the branch below method2 is known to hold a value.
    ASSERT_EQ(plan.has_value(), c.method2.has_value());
    if (plan) {
      EXPECT_EQ(plan->method, *c.method2);
      EXPECT_EQ(plan->keepBody, c.keepBody);
    }
  }
}

TEST(Redirects, ResolvesLocations) {
  struct Case {
    std::string base, location, want;
  };
  // A relative location replaces what follows the last slash of the base path: "c?y=2" against
  // "/a/b" gives "/a/c?y=2". One that starts with "//" takes over only the scheme, and the base's
  // own query is not carried along.
  for (const Case& c : std::vector<Case>{
           {"http://h:1/a/b?x=1", "/c", "http://h:1/c"},
           {"http://h:1/a/b", "c?y=2", "http://h:1/a/c?y=2"},
           {"http://h:1/a/b", "https://other/x#frag", "https://other/x"},
           {"http://h:1/a/b", "//other:2/p", "http://other:2/p"},
       }) {
    auto got = resolve_location(c.base, c.location);
    ASSERT_TRUE(got) << c.location;
    EXPECT_EQ(*got, c.want);
  }
  // The bracket is never closed, so this must be an error and not be taken for a relative path.
  EXPECT_FALSE(resolve_location("http://h/", "http://[bad"));
}

}  // namespace
}  // namespace harlune::net
