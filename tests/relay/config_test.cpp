// Reading the relay's configuration file and the checks that complete it.
#include <gmock/gmock.h>

#include "relay/agent_version.hpp"
#include "relay/config.hpp"
#include "support/temp_dir.hpp"

namespace harlune::relay {
namespace {

using ::testing::HasSubstr;

TEST(RelayConfig, NothingConfiguredIsLoopbackWithAnonymousSessions) {
  auto c = ParseConfig("{}");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_FALSE(Finish(*c));
  EXPECT_EQ(c->Listen, "127.0.0.1:8787");
  EXPECT_TRUE(c->Anonymous.Enabled);
  EXPECT_EQ(c->Anonymous.TTL, std::chrono::minutes(30));
  EXPECT_EQ(c->Anonymous.PerAddress, 1);
  EXPECT_EQ(c->Limits.MaxBodyBytes, 64 << 20);
  EXPECT_TRUE(c->Workspaces.empty());
}

TEST(RelayConfig, ReadsAWholeFile) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  auto c = ParseConfig(R"({
    "listen": "0.0.0.0:9000", "publicUrl": "https://relay.example.com/", "trustProxy": true,
    "minAgentVersion": "0.3.0",
    "anonymous": {"enabled": false, "ttlSeconds": 600, "perAddress": 3},
    "limits": {"maxStreams": 8, "maxBodyBytes": 1048576, "heartbeatIntervalMs": 5000, "streamBufferBytes": 1048576},
    "workspaces": [{"id": "acme", "name": "Acme", "plan": {"name": "team", "maxEndpoints": 5, "maxMachines": 2},
                    "agentTokens": ["a-token", ")" + digest + R"("], "apiKeys": ["k1", "k2"],
                    "endpoints": [{"slug": "prod", "name": "Production", "default": true}, {"slug": "beta"}]}]
  })");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_FALSE(Finish(*c));
  EXPECT_EQ(c->PublicURL, "https://relay.example.com");
  EXPECT_TRUE(c->TrustProxy);
  EXPECT_FALSE(c->Anonymous.Enabled);
  EXPECT_EQ(c->Anonymous.TTL, std::chrono::seconds(600));
  EXPECT_EQ(c->Limits.MaxStreams, 8);
  EXPECT_EQ(c->Limits.HeartbeatInterval, std::chrono::seconds(5));
  const WorkspaceConfig& w = c->Workspaces.at(0);
  EXPECT_EQ(w.Plan.MaxMachines, 2);
  ASSERT_EQ(w.AgentTokens.size(), 2u);
  EXPECT_TRUE(MatchesAny("a-token", w.AgentTokens));
  EXPECT_EQ(w.AgentTokens[1].Digest[0], 0xaa);
  EXPECT_TRUE(MatchesAny("k2", w.APIKeys));
  ASSERT_EQ(w.Endpoints.size(), 2u);
  EXPECT_EQ(w.Endpoints[0].ID, "acme-prod");
  EXPECT_EQ(w.Endpoints[1].Name, "beta");
  EXPECT_FALSE(w.Endpoints[1].IsDefault);
}

TEST(RelayConfig, AWorkspaceWithoutADefaultEndpointGetsOne) {
  auto c = ParseConfig(R"({"workspaces": [{"id": "solo", "agentTokens": ["t"], "endpoints": [{"slug": "one"}]}]})");
  ASSERT_TRUE(c);
  ASSERT_FALSE(Finish(*c));
  const auto& endpoints = c->Workspaces[0].Endpoints;
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_TRUE(endpoints[0].IsDefault);
  EXPECT_EQ(endpoints[0].Slug, "solo");
}

TEST(RelayConfig, MistakesAreNamed) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"lisen": "x"})", "unknown key \"lisen\""},
      {R"({"limits": {"maxStream": 3}})", "unknown key \"limits.maxStream\""},
      {R"({"limits": {"maxStreams": "3"}})", "limits.maxStreams must be a whole number, not string"},
      {R"({"limits": {"maxStreams": 0}})", "limits.maxStreams must be between 1 and"},
      {R"({"anonymous": {"enabled": "yes"}})", "anonymous.enabled must be true or false"},
      {R"({"workspaces": [{"id": "a", "agentTokens": [7]}]})", "workspaces[0].agentTokens[0] must be a string"},
      {R"({"workspaces": [{"id": "a", "agentTokens": ["sha256:12"]}]})", "workspaces[0].agentTokens[0]: a sha256: digest"},
      {R"({"workspaces": {}})", "workspaces must be a list"},
      {"[1]", "must be an object"},
      {"{", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseConfig(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error().message(), HasSubstr(c.error));
  }
}

TEST(RelayConfig, FinishRefusesWhatCannotWork) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"listen": "localhost"})", "want address:port"},
      {R"({"listen": "127.0.0.1:99999"})", "bad port"},
      {R"({"tls": {"cert": "c.pem"}})", "both a certificate and a key"},
      {R"({"publicUrl": "relay.example.com"})", "http:// or https://"},
      {R"({"minAgentVersion": "soon"})", "not a version"},
      {R"({"workspaces": [{"id": "a b", "agentTokens": ["t"]}]})", ".id must be"},
      {R"({"workspaces": [{"id": "a"}]})", "has no agentTokens"},
      {R"({"workspaces": [{"id": "a", "agentTokens": ["t"]}, {"id": "a", "agentTokens": ["u"]}]})", "appears twice"},
      {R"({"workspaces": [{"id": "a", "agentTokens": ["t"], "endpoints": [{"slug": "x"}]},
                         {"id": "b", "agentTokens": ["u"], "endpoints": [{"slug": "X"}]}]})",
       "slug \"X\" appears twice"},
      {R"({"workspaces": [{"id": "a", "agentTokens": ["t"], "endpoints": [{"slug": "x", "default": true},
                                                                        {"slug": "y", "default": true}]}]})",
       "more than one endpoint as default"},
      {R"({"workspaces": [{"id": "a", "agentTokens": ["t"], "endpoints": [{"slug": "../x"}]}]})", ".slug must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseConfig(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    Error err = Finish(*parsed);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.error));
  }
}

TEST(RelayConfig, LoadNamesTheFileAndNeverRepeatsASecret) {
  test::TempDir dir;
  dir.write("relay.json", R"({"workspaces": [{"id": "a", "agentTokens": ["sha256:not-hex-but-a-secret"]}]})");
  auto loaded = LoadConfig(dir.file("relay.json"));
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().message(), HasSubstr("parse " + dir.file("relay.json") + ": "));
  EXPECT_THAT(loaded.error().message(), ::testing::Not(HasSubstr("not-hex-but-a-secret")));
  EXPECT_FALSE(LoadConfig(dir.file("missing.json")));
}

TEST(RelayConfig, ListenAddresses) {
  auto v4 = ParseListen("127.0.0.1:8787");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->Address, "127.0.0.1");
  EXPECT_EQ(v4->Port, 8787);
  auto v6 = ParseListen("[::1]:0");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Address, "::1");
  EXPECT_EQ(v6->Port, 0);
  for (std::string_view bad : {"::1:80", ":80", "127.0.0.1", "127.0.0.1:x", "[::1]80"}) {
    EXPECT_FALSE(ParseListen(bad)) << bad;
  }
}

TEST(AgentVersion, OlderAgentsAreBelowTheMinimum) {
  struct Case {
    std::string version, minimum;
    bool below;
  };
  const std::vector<Case> cases = {
      {"0.3.0", "", false},        {"0.3.0", "0.3.0", false},     {"0.2.9", "0.3.0", true},
      {"0.10.0", "0.9.0", false},  {"v1.2", "1.2.0", false},      {"1.2", "1.2.1", true},
      {"1.0.0-rc.1", "1.0.0", true}, {"1.0.0+build.7", "1.0.0", false}, {"", "0.1.0", true},
      {"dev", "0.1.0", true},      {"1.x", "0.1.0", true},
      // Parts beyond 32 bits read alike on 32-bit targets.
      {"1.4294967296", "1.4294967295", false}, {"1.4294967295", "1.4294967296", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionBelow(c.version, c.minimum), c.below) << c.version << " vs " << c.minimum;
  }
}

}  // namespace
}  // namespace harlune::relay
