// End-to-end: `harlune status` against the fake tunnel server and a fake
// model server. Discovery is limited to --provider URLs (--no-discover).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "base/json.hpp"
#include "cli/binary_fixture.hpp"
#include "support/fake_model_servers.hpp"
#include "support/fake_tunnel_server.hpp"

namespace harlune::cli {
namespace {

using test::FakeReply;
using test::kEndpointsPath;
using test::kHealthPath;
using test::RunResult;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Status : public BinaryTest {
 protected:
  // A fixed machine id keeps the program from making up its own, so the reports can be compared as
  // exact text.
  void SetUp() override { tmp.write("cfg/config.json", R"({"machineId": "m-1"})"); }

  RunResult status(std::vector<std::string> extraArgs = {}, std::string serverURL = {}) {
    // An empty serverURL stands for the fixture's own server; a test passes a URL to point the
    // program elsewhere.
    std::vector<std::string> args{"status", "--no-discover", "--name", "box",
                                  "--server", serverURL.empty() ? server.base_url() : serverURL};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // TERM names a terminal with colours, yet the exact comparison in AnonymousTextReport allows
    // no colour codes in captured output.
    return harlune(args, {"TERM=xterm-256color"});
  }
  // The report's "Endpoint" line.
  static std::string endpointLine(const std::string& out) {
    // The leading newline ties the match to the start of a line. The label column is 12 characters
    // wide, so with that newline the value begins 13 characters after the match.
    auto at = out.find("\nEndpoint    ");
    if (at == std::string::npos) return "<none>";
    auto begin = at + 13;
    // If no newline follows, the count becomes very large and substr stops at the end of the text.
    return out.substr(begin, out.find('\n', begin) - begin);
  }
  static std::string serverLine(const std::string& out) {
    auto at = out.find("\nServer      ");
    if (at == std::string::npos) return "<none>";
    auto begin = at + 13;
    return out.substr(begin, out.find('\n', begin) - begin);
  }

  test::FakeTunnelServer server;
};

TEST_F(Status, AnonymousTextReport) {
  test::FakeModelServer ollama(test::ollama_spec({"qwen:7b"}));
  RunResult r = status({"--provider", ollama.base_url()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  const std::string hostPort = "127.0.0.1:" + std::to_string(ollama.port());
  // The whole report is compared, so a change of spacing, order or wording in any line has to be
  // made here too. Only the server address, the model server's port and the configuration path
  // vary between runs.
  EXPECT_EQ(r.out, "Version     0.3.0\n"
                   "Mode        anonymous (30-minute sessions)\n"
                   "Machine     box (m-1)\n"
                   "Server      " + server.base_url() + " [reachable]\n"
                   "Endpoint    -\n"
                   "Config      " + configPath() + "\n"
                   "\n"
                   "  Providers\n"
                   "   - Ollama (" + hostPort + ")  [ollama-native]  1 model(s)\n"
                   "       qwen:7b\n"
                   "\n"
                   "(The tunnel runs in the foreground: use `harlune` to connect.)\n");
  // The endpoint line above is "-" because without a token the server is not asked for a listing;
  // the health probe is the one request checked next.
  EXPECT_EQ(server.api().count(kEndpointsPath), 0u) << "no listing without a token";
  auto health = server.api().requests(kHealthPath);
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].method, "GET");
  EXPECT_FALSE(health[0].has_header("User-Agent")) << "the health probe sends no headers of its own";
  EXPECT_FALSE(health[0].has_header("X-Token"));
}

TEST_F(Status, JSONReport) {
  server.api().script(kEndpointsPath, {FakeReply::json(200, test::listing_json({{.slug = "main", .isDefault = true},
                                                                                {.slug = "team", .name = "Team <1>"}}))});
  RunResult r = status({"--json", "--token", "tok"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  // Two newlines mean two objects, the status and then the providers; the splitting below relies
  // on it.
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  const std::string first = r.out.substr(0, r.out.find('\n'));
  // The keys come in alphabetical order. The middle piece uses the delimiter j because its text
  // contains a parenthesis followed by a quote, which would end a plain raw string too early.
  EXPECT_EQ(first, R"({"endpoint":"team","endpointName":"Team \u003c1\u003e","endpointUrl":"https://team.tunnel.test",)"
                   R"j("event":"status","machineId":"m-1","mode":"authenticated (token configured)","name":"box",)j"
                   R"("server":")" + server.base_url() + R"(","serverStatus":"reachable","version":"0.3.0"})");
  const std::string second = r.out.substr(r.out.find('\n') + 1);
  // The time stamp changes with every run, so the comparison stops where its value begins.
  EXPECT_THAT(second, StartsWith(R"({"event":"providers","providers":[],"ts":")"));

  // Anonymous: the endpoint keys are empty texts.
  RunResult anon = status({"--json"});
  EXPECT_THAT(anon.out, StartsWith(R"({"endpoint":"","endpointName":"","endpointUrl":"",)"));
}

// The table puts the limit at 500: a 404 or 499 still proves that a server answers and counts as
// reachable, while 500 and 503 are unhealthy and show their code.
TEST_F(Status, ServerHealth) {
  struct Case {
    FakeReply reply;
    std::string want;
  } cases[] = {
      {FakeReply::text(200, "ok"), "[reachable]"},
      {FakeReply::text(404, "no such path"), "[reachable]"},
      {FakeReply::text(499, ""), "[reachable]"},
      {FakeReply::text(503, "down"), "[unhealthy (HTTP 503)]"},
      {FakeReply::text(500, "<html>"), "[unhealthy (HTTP 500)]"},
  };
  for (Case& c : cases) {
    server.api().script(kHealthPath, {c.reply});
    RunResult r = status();
    // Status reports the server's condition in its text, not in its exit code, so even an
    // unhealthy server gives 0.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(serverLine(r.out), server.base_url() + " " + c.want);
  }
}

TEST_F(Status, UnreachableServer) {
  // Nothing listens on this port, so connections are refused at once and the test does not have to
  // wait for a time limit.
  const std::string url = "http://127.0.0.1:" + std::to_string(test::refused_port());
  RunResult r = status({"--token", "tok"}, url);
  EXPECT_EQ(r.exitCode, 0);
  // The reason after the prefix depends on the system's wording and is left open. With a token the
  // health probe and the listing fail separately, so both lines must say so.
  EXPECT_THAT(serverLine(r.out), StartsWith(url + " [unreachable: "));
  EXPECT_THAT(endpointLine(r.out), StartsWith("unavailable: "));

  RunResult json = status({"--json"}, url);
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_THAT(json.out, HasSubstr(R"("serverStatus":"unreachable: )"));
}

TEST_F(Status, HangingServerIsReportedWithinTheLimit) {
  // Both requests must hang: with a token the program makes each of them, and a limit missing on
  // either one would hold up the report.
  server.api().script(kHealthPath, {FakeReply{.noAnswer = true}});
  server.api().script(kEndpointsPath, {FakeReply{.noAnswer = true}});
  const auto start = std::chrono::steady_clock::now();
  RunResult r = status({"--token", "tok"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(serverLine(r.out), StartsWith(server.base_url() + " [unreachable: "));
  EXPECT_THAT(endpointLine(r.out), StartsWith("unavailable: "));
  // Two requests of at most 4 seconds each; generous for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(30));
}

// Each row scripts one listing reply and checks the line made from it. A lone default endpoint is
// chosen, whereas two custom ones leave the choice open and are named in the server's order, "b,
// a", without the default. "-e OFF" finds the slug "off", so letter case does not matter here, and
// a disabled endpoint is still shown.
TEST_F(Status, EndpointLines) {
  auto listing = [](std::vector<test::FakeEndpoint> eps) { return FakeReply::json(200, test::listing_json(eps)); };
  struct Case {
    std::string name;
    FakeReply reply;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"chosen", listing({{.slug = "main", .isDefault = true, .name = "Main"}}), {},
       "Main (main) https://main.tunnel.test"},
      {"two custom", listing({{.slug = "main", .isDefault = true}, {.slug = "b"}, {.slug = "a"}}), {},
       "not chosen yet: b, a (pass --endpoint <slug>)"},
      {"missing slug", listing({{.slug = "main", .isDefault = true}, {.slug = "a"}}), {"--endpoint", "nope"},
       "endpoint \"nope\" not found. Valid endpoints: main (default; alias \"default\"), a"},
      {"disabled is shown", listing({{.slug = "off", .enabled = false, .name = "Off"}}), {"-e", "OFF"},
       "Off (off) https://off.tunnel.test"},
      {"no named endpoints", FakeReply::text(404, ""), {}, "default (server has no named endpoints)"},
      {"token rejected", FakeReply::text(401, ""), {}, "token rejected: run `harlune login`"},
      {"garbage", FakeReply::json(200, "}{"), {}, "unavailable: invalid endpoint list: "},
  };
  for (Case& c : cases) {
    server.api().script(kEndpointsPath, {c.reply});
    // The listing is fetched only with a token, so every row passes one.
    std::vector<std::string> args{"--token", "tok"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = status(args);
    EXPECT_EQ(r.exitCode, 0) << c.name;
    // Compares the beginning only, because the "garbage" row ends in the parser's own words.
    EXPECT_THAT(endpointLine(r.out), StartsWith(c.want)) << c.name;
    // The mode tells whether a token is configured, not whether the server accepts it, so it stays
    // the same in the row answered with 401.
    EXPECT_THAT(r.out, HasSubstr("\nMode        authenticated (token configured)\n")) << c.name;
  }
}

}  // namespace
}  // namespace harlune::cli
