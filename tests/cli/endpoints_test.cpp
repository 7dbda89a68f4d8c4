// End-to-end: `harlune endpoints` against the fake tunnel server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/binary_fixture.hpp"
#include "support/fake_tunnel_server.hpp"

namespace harlune::cli {
namespace {

using test::FakeReply;
using test::kEndpointsPath;
using test::RunResult;

// Each test scripts the server's reply with answer(), runs the command through endpoints() and
// compares the printed text.
class Endpoints : public BinaryTest {
 protected:
  // Server and token are passed as flags, so these runs need no configuration file.
  RunResult endpoints(std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> args{"endpoints", "--server", server.base_url(), "--token", "tok"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return harlune(args);
  }
  // Has to be called before the run that should receive the reply; a test with several runs calls
  // it again for each.
  void answer(FakeReply reply) { server.api().script(kEndpointsPath, {std::move(reply)}); }

  test::FakeTunnelServer server;
};

// The default endpoint leads although the server sends it second. "Älpha" begins with byte 0xC3,
// so comparing names byte by byte would put it after "Zeta"; the table must not.
TEST_F(Endpoints, TableInDisplayOrder) {
  answer(FakeReply::json(200, test::listing_json({{.slug = "zeta", .online = 1, .total = 1, .name = "Zeta"},
                                                  {.slug = "main", .isDefault = true, .online = 2, .total = 3,
                                                   .name = "Main endpoint"},
                                                  {.slug = "alpha", .enabled = false, .name = "Älpha"}},
                                                 R"({"plan":"team","maxEndpoints":5,"used":2,"canCreate":true})")));
  RunResult r = endpoints();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Columns are as wide as their longest cell plus two spaces, counted in characters: "Älpha" is 5
  // characters but 6 bytes and gets 10 spaces, to match the 13 characters of "Main endpoint" plus
  // 2.
  EXPECT_EQ(r.out,
            "NAME           SLUG            URL                        MACHINES\n"
            "Main endpoint  main (default)  https://main.tunnel.test   2/3 online\n"
            "Älpha          alpha           https://alpha.tunnel.test  0/0 online [disabled]\n"
            "Zeta           zeta            https://zeta.tunnel.test   1/1 online\n"
            "\n"
            "Custom endpoints: 2/5 used (plan: team)\n"
            "Serve one with: harlune --endpoint <slug>\n");
  auto requests = server.api().requests(kEndpointsPath);
  // One listing request is enough for the whole table.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Token"), "tok");
  EXPECT_EQ(requests[0].header("User-Agent"), "harlune-cli/0.3.0");
}

TEST_F(Endpoints, NoPlanLineWithoutLimits) {
  // A maxEndpoints of 0 drops the plan line together with the blank line above it.
  answer(FakeReply::json(200, test::listing_json({{.slug = "main", .isDefault = true}}, R"({"maxEndpoints":0})")));
  RunResult r = endpoints();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME           SLUG            URL                       MACHINES\n"
            "Endpoint main  main (default)  https://main.tunnel.test  0/0 online\n"
            "Serve one with: harlune --endpoint <slug>\n");
}

TEST_F(Endpoints, ServerTextCannotDriveTheTerminal) {
  answer(FakeReply::json(200, R"({"endpoints":[{"slug":"a\tb","name":"x\u001b[2Jy","url":"u"}]})"));
  RunResult r = endpoints();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // Control characters come out as visible \x09 and \x1b. The reply has no machines and no enabled
  // field: that reads as 0/0 and as not disabled. The one-letter url is padded to the width of the
  // URL heading.
  EXPECT_THAT(r.out, ::testing::HasSubstr("x\\x1b[2Jy  a\\x09b  u    0/0 online\n"));
}

TEST_F(Endpoints, JSON) {
  // The server lists "b" first, yet the default endpoint leads in the JSON output as it does in
  // the table.
  answer(FakeReply::json(200, test::listing_json({{.slug = "b"}, {.slug = "main", .isDefault = true, .online = 1}},
                                                 R"({"maxEndpoints":3,"used":1,"canCreate":false})")));
  RunResult r = endpoints({"--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"endpoints":[{"id":"ep-main","slug":"main","name":"Endpoint main","enabled":true,"isDefault":true,)"
            R"("url":"https://main.tunnel.test","machines":{"online":1,"total":0}},)"
            R"({"id":"ep-b","slug":"b","name":"Endpoint b","enabled":true,"isDefault":false,)"
            R"("url":"https://b.tunnel.test","machines":{"online":0,"total":0}}],)"
            R"("limits":{"maxEndpoints":3,"used":1,"canCreate":false}})"
            "\n");

  // A null list must still print as an empty array, and missing limits as zeros and false, so that
  // scripts reading the output find the same keys.
  answer(FakeReply::json(200, R"({"endpoints":null})"));
  RunResult empty = endpoints({"--json"});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, R"({"endpoints":[],"limits":{"maxEndpoints":0,"used":0,"canCreate":false}})" "\n");
}

TEST_F(Endpoints, Failures) {
  struct Case {
    FakeReply reply;
    std::string err;
  } cases[] = {
      {FakeReply::text(401, ""), "the agent token was rejected. Run `harlune login` with a valid token\n"},
      {FakeReply::text(403, ""), "the agent token was rejected. Run `harlune login` with a valid token\n"},
      {FakeReply::text(404, ""), "this server does not support named endpoints (only the default endpoint exists)\n"},
      {FakeReply::json(400, R"({"error":{"message":"bad slug"}})"),
       "error: listing endpoints failed (HTTP 400): bad slug\n"},
      {FakeReply::text(502, "<html>\n<body>bad\ngateway</body>\n</html>\n", "text/html"),
       "error: HTTP 502: <html>\\x0a<body>bad\\x0agateway</body>\\x0a</html>\n"},
      {FakeReply::json(200, "not json"), "error: invalid endpoint list: "},
  };
  // Each failure gives exit code 1, nothing on standard output and a single line on the error
  // stream.
  for (Case& c : cases) {
    answer(c.reply);
    RunResult r = endpoints();
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    // rfind with position 0 tests for a prefix. The invalid JSON case needs that, because the
    // parser's own words follow the fixed part.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    // Line breaks inside the 502 body are shown as \x0a, and the one at its end is dropped, so a
    // whole HTML page still fits on one line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }

  RunResult refused = harlune({"endpoints", "--token", "t", "--server",
                               "http://127.0.0.1:" + std::to_string(test::refused_port())});
  EXPECT_EQ(refused.exitCode, 1);
  // The rest of the line depends on the system's wording for a refused connection, so just the
  // start is compared.
  EXPECT_EQ(refused.err.rfind("error: ", 0), 0u) << refused.err;
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
}

TEST_F(Endpoints, TokenFromTheConfigurationFile) {
  // The token is given neither as a flag nor in the environment, so the header below can have come
  // from this file alone.
  tmp.write("cfg/config.json", R"({"token": "saved-token"})");
  answer(FakeReply::json(200, test::listing_json({})));
  RunResult r = harlune({"endpoints", "--server", server.base_url()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(server.api().requests(kEndpointsPath).at(0).header("X-Token"), "saved-token");
}

}  // namespace
}  // namespace harlune::cli
