/*
 * Checks how a listen address is split into address and port, and how the two are joined again.
 */
#include "net/listen_address.hpp"

#include <gtest/gtest.h>

namespace harlune::net {
namespace {

TEST(ListenAddress, ReadsAddressAndPortWithOrWithoutADefaultAddress) {
  struct Case {
    std::string in;
    std::string defaultAddress;
    std::string address;  // empty: an error
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:8787", "", "127.0.0.1", 8787},
      {"[::1]:0", "", "::1", 0},
      {"0.0.0.0:9464", "127.0.0.1", "0.0.0.0", 9464},
      {"9464", "127.0.0.1", "127.0.0.1", 9464},
      {":9464", "127.0.0.1", "127.0.0.1", 9464},
      {"9464", "", "", 0},
      {":9464", "", "", 0},
      {"127.0.0.1", "127.0.0.1", "", 0},
      {"127.0.0.1:", "127.0.0.1", "", 0},
      {"127.0.0.1:65536", "127.0.0.1", "", 0},
      {"::1:80", "127.0.0.1", "", 0},
      {"[::1]80", "127.0.0.1", "", 0},
      {"", "127.0.0.1", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + " / " + c.defaultAddress);
    auto got = ParseListenAddress(c.in, c.defaultAddress);
    if (c.address.empty()) {
      ASSERT_FALSE(got);
      // The error has to quote the input unchanged, even when that is empty.
      EXPECT_TRUE(got.error().message().starts_with("listen address \"" + c.in + "\": ")) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Address, c.address);
    EXPECT_EQ(got->Port, c.port);
  }
}

// Without brackets the colons of an IPv6 address would run into the one before the port.
TEST(ListenAddress, FormatsIPv6InBrackets) {
  EXPECT_EQ(FormatListenAddress("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(FormatListenAddress("::1", 9464), "[::1]:9464");
}

}  // namespace
}  // namespace harlune::net
