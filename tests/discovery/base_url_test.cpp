#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/base_url.hpp"

namespace harlune::discovery {
namespace {

TEST(NormalizeBase, ProducesTheNormalForm) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"localhost:8000/", "http://localhost:8000"},
      {"  127.0.0.1:11434 \n", "http://127.0.0.1:11434"},
      {"HTTPS://Models.Example:8443/v1///", "https://Models.Example:8443/v1"},
      {"http://user:secret@10.0.0.5:8000/v1?x=1#frag", "http://10.0.0.5:8000/v1"},
      {"http://[::1]:8000", "http://[::1]:8000"},
      {"gpu-box", "http://gpu-box"},
      // An escaped "?" must stay escaped, or extending the base would
      // turn the rest of the path into a query.
      {"http://host/a%3Fb/", "http://host/a%3Fb"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeBase(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(NormalizeBase, RejectsWithTheUsersText) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "empty provider URL"},
      {" \t ", "empty provider URL"},
      {"ftp://files.example", "provider URL \"ftp://files.example\" must be http or https"},
      {"ws://127.0.0.1:8000", "provider URL \"ws://127.0.0.1:8000\" must be http or https"},
      {"http:///v1", "invalid provider URL \"http:///v1\""},
      {"host:port", "invalid provider URL \"http://host:port\""},
      {"http://a b", "invalid provider URL \"http://a b\""},
      {"http://[::1", "invalid provider URL \"http://[::1\""},
      {"127.0.0.1:80a0", "invalid provider URL \"http://127.0.0.1:80a0\""},
      // The host is percent-decoded before it is used: it must decode to a name.
      {"http://a%23b/x", "invalid provider URL \"http://a%23b/x\""},
      {"a%3A1", "invalid provider URL \"http://a%3A1\""},
      // A decoded name that starts like an IPv4 address would be read as one.
      {"Http://%37.0.0.1b", "invalid provider URL \"Http://%37.0.0.1b\""},
      {"%31.2.3.4:8000", "invalid provider URL \"http://%31.2.3.4:8000\""},
      // A colon with no port after it.
      {"box:", "invalid provider URL \"http://box:\""},
      {"http://box:/v1", "invalid provider URL \"http://box:/v1\""},
      // Ports outside 1-65535.
      {"http://[::1]:8008808", "invalid provider URL \"http://[::1]:8008808\""},
      {"box:65536", "invalid provider URL \"http://box:65536\""},
      {"http://[::1]:80330/", "invalid provider URL \"http://[::1]:80330/\""},
      {"box:0", "invalid provider URL \"http://box:0\""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeBase(c.text);
    ASSERT_FALSE(got) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(CheckProviderURLs, StopsAtTheFirstRejectedValue) {
  std::vector<std::string> urls{"127.0.0.1:8000", "", "ftp://x"};
  EXPECT_EQ(CheckProviderURLs(urls).message(), "empty provider URL");
  std::vector<std::string> good{"127.0.0.1:8000", "https://gpu:443/v1"};
  EXPECT_TRUE(CheckProviderURLs(good).ok());
  EXPECT_TRUE(CheckProviderURLs({}).ok());
}

TEST(HostPort, KeepsBracketsAndPort) {
  EXPECT_EQ(hostPort("http://127.0.0.1:11434"), "127.0.0.1:11434");
  EXPECT_EQ(hostPort("http://[::1]:8000/v1"), "[::1]:8000");
  EXPECT_EQ(hostPort("https://gpu-box"), "gpu-box");
}

}  // namespace
}  // namespace harlune::discovery
