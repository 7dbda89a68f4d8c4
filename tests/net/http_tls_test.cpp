// HTTPS: the certificate chain and the host name are always verified; a
// test CA given as extraCaPem is trusted besides the system store.
#include <gmock/gmock.h>

#include "http_test_support.hpp"

namespace harlune::net {
namespace {

using test::FakeHttpServer;
using ::testing::HasSubstr;

TEST_F(HttpTest, HttpsWithTheTrustedTestCa) {
  FakeHttpServer server({}, FakeHttpServer::Options{.tls = true});
  HttpClient client(io.get_executor(), HttpOptions{.extraCaPem = server.ca_pem()});
  // Both spellings reach the same server, so its one certificate has to cover the address as well
  // as the name.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto got = get(client, "https://" + host + ":" + std::to_string(server.port()) + "/secure");
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.body, "ok");
  }
  // Kept-alive TLS connections are pooled per host name like plain ones.
  ASSERT_FALSE(get(client, server.url("/again")).error);
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(HttpTest, HttpsRefusesWhatItCannotVerify) {
  test::TestCa otherCa = test::TestCa::make("other CA");
  struct Case {
    const char* name;
    test::TestIdentity identity;
    std::string trusted;
    std::string host;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"unknown CA", {}, "", "127.0.0.1", "tls: failed to verify certificate: unable to get local issuer certificate"},
           {"signed by another CA", otherCa.issue({"localhost"}, {"127.0.0.1"}), test::test_ca().cert_pem(), "127.0.0.1",
            "tls: failed to verify certificate: unable to get local issuer certificate"},
           {"address not in the certificate", test::test_ca().issue({"wrong.example"}, {}), test::test_ca().cert_pem(),
            "127.0.0.1", "tls: failed to verify certificate: IP address mismatch"},
           {"name not in the certificate", test::test_ca().issue({}, {"127.0.0.1"}), test::test_ca().cert_pem(),
            "localhost", "tls: failed to verify certificate: hostname mismatch"},
       }) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server({}, FakeHttpServer::Options{.tls = true, .identity = c.identity});
    HttpClient client(io.get_executor(), HttpOptions{.extraCaPem = c.trusted});
    auto got = get(client, "https://" + c.host + ":" + std::to_string(server.port()) + "/");
    ASSERT_TRUE(got.error);
    // The full text is compared because it tells a broken chain from a host mismatch; a row cannot
    // pass by failing for another reason.
    EXPECT_EQ(got.error.cause().message(), c.want);
    EXPECT_FALSE(is_timeout(got.error));
    // Verification has to come before the request: a count above zero would mean that the server
    // had been sent one although its certificate was refused.
    EXPECT_EQ(server.requests(), 0u);
  }
}

TEST_F(HttpTest, HttpsToAPlainServerFails) {
  FakeHttpServer server;
  HttpClient client(io.get_executor());
  // The URL is put together by hand to force https onto a server started without TLS.
  auto got = get(client, "https://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(got.error);
  EXPECT_THAT(got.error.cause().message(), HasSubstr("tls handshake"));
}

}  // namespace
}  // namespace harlune::net
