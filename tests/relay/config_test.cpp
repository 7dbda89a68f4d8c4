// Reading the relay's configuration file and the checks that complete it.
#include <gmock/gmock.h>

#include <unistd.h>

#include "relay/agent_version.hpp"
#include "relay/config.hpp"
#include "support/temp_dir.hpp"

namespace harlune::relay {
namespace {

using ::testing::HasSubstr;

// Configuration is completed in two steps: ParseConfig reads the text and yields a Config or an
// error, then Finish checks that Config in place. Finish returns an Error that tests true on
// failure, so ASSERT_FALSE here means it succeeded. An empty object must pass both steps, which
// makes these values the defaults.
TEST(RelayConfig, NothingConfiguredIsLoopbackWithAnonymousSessions) {
  auto c = ParseConfig("{}");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_FALSE(Finish(*c));
  EXPECT_EQ(c->Listen, "127.0.0.1:8787");
  EXPECT_TRUE(c->Anonymous.Enabled);
  EXPECT_EQ(c->Anonymous.TTL, std::chrono::minutes(30));
  EXPECT_EQ(c->Anonymous.PerAddress, 1);
  EXPECT_EQ(c->Anonymous.MaxSessions, 10'000);
  // 64 << 20 is 67108864, which is also the largest value the file may set, so this limit can be
  // lowered but not raised.
  EXPECT_EQ(c->Limits.MaxBodyBytes, 64 << 20);
  EXPECT_EQ(c->Limits.MaxConnectionsPerAddress, 256u);
  EXPECT_EQ(c->Limits.AgentConnectionReserve, 256u);
  EXPECT_EQ(c->Limits.MinUploadBytesPerSecond, 16'384u);
  EXPECT_EQ(c->Limits.StreamIdleTimeout, std::chrono::minutes(5));
  EXPECT_TRUE(c->Limits.FlowControl);
  EXPECT_TRUE(c->Workspaces.empty());
}

// Sets values that differ from the defaults, so a key that is read but not stored shows up. The
// limits also sit at the edge of their cross-checks: 2000 connections per address equals
// maxConnections, and a reserve of 1999 is one below it.
TEST(RelayConfig, ReadsAWholeFile) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  auto c = ParseConfig(R"({
    "listen": "0.0.0.0:9000", "publicUrl": "https://relay.example.com/", "trustProxy": true,
    "minAgentVersion": "0.3.0",
    "anonymous": {"enabled": false, "ttlSeconds": 600, "perAddress": 3, "maxSessions": 500},
    "limits": {"maxStreams": 8, "maxBodyBytes": 1048576, "heartbeatIntervalMs": 5000, "streamBufferBytes": 1048576,
               "maxConnections": 2000, "maxConnectionsPerAddress": 2000, "agentConnectionReserve": 1999,
               "minUploadBytesPerSecond": 0, "streamIdleTimeoutMs": 1000, "flowControl": false},
    "workspaces": [{"id": "acme", "name": "Acme", "plan": {"name": "team", "maxEndpoints": 5, "maxMachines": 2},
                    "agentTokens": ["a-token", ")" + digest + R"("], "apiKeys": ["k1", "k2"],
                    "endpoints": [{"slug": "prod", "name": "Production", "default": true}, {"slug": "beta"}]}]
  })");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_FALSE(Finish(*c));
  // The slash at the end of the configured URL is gone, so paths can be appended to it directly.
  EXPECT_EQ(c->PublicURL, "https://relay.example.com");
  EXPECT_TRUE(c->TrustProxy);
  EXPECT_FALSE(c->Anonymous.Enabled);
  EXPECT_EQ(c->Anonymous.TTL, std::chrono::seconds(600));
  EXPECT_EQ(c->Anonymous.MaxSessions, 500);
  EXPECT_EQ(c->Limits.MaxStreams, 8);
  EXPECT_EQ(c->Limits.MaxConnectionsPerAddress, 2000u);
  EXPECT_EQ(c->Limits.AgentConnectionReserve, 1999u);
  // Zero is accepted for this limit, while -1 is refused in MistakesAreNamed.
  EXPECT_EQ(c->Limits.MinUploadBytesPerSecond, 0u);
  EXPECT_EQ(c->Limits.StreamIdleTimeout, std::chrono::seconds(1));
  EXPECT_EQ(c->Limits.HeartbeatInterval, std::chrono::seconds(5));
  EXPECT_FALSE(c->Limits.FlowControl);
  const WorkspaceConfig& w = c->Workspaces.at(0);
  EXPECT_EQ(w.Plan.MaxMachines, 2);
  ASSERT_EQ(w.AgentTokens.size(), 2u);
  // A token written in the clear in the file is matched by that same text.
  EXPECT_TRUE(MatchesAny("a-token", w.AgentTokens));
  // A "sha256:" entry is taken as the digest itself, not hashed again. Its 64 hex digits are read
  // in pairs, so "aa" becomes the first byte 0xaa.
  EXPECT_EQ(w.AgentTokens[1].Digest[0], 0xaa);
  EXPECT_TRUE(MatchesAny("k2", w.APIKeys));
  ASSERT_EQ(w.Endpoints.size(), 2u);
  // The endpoint id is the workspace id and the slug joined by a hyphen: "acme" and "prod" give
  // "acme-prod".
  EXPECT_EQ(w.Endpoints[0].ID, "acme-prod");
  // The second endpoint gives no name, so its slug "beta" serves as one.
  EXPECT_EQ(w.Endpoints[1].Name, "beta");
  EXPECT_FALSE(w.Endpoints[1].IsDefault);
}

// When no configured endpoint is marked as default, one is put in front with the workspace id as
// its slug. The single endpoint "one" thus becomes two, and code that indexes Endpoints must not
// expect the order of the file to start at 0. In ReadsAWholeFile "prod" is marked as default, so
// nothing is added there.
TEST(RelayConfig, AWorkspaceWithoutADefaultEndpointGetsOne) {
  auto c = ParseConfig(R"({"workspaces": [{"id": "solo", "agentTokens": ["t"], "endpoints": [{"slug": "one"}]}]})");
  ASSERT_TRUE(c);
  ASSERT_FALSE(Finish(*c));
  const auto& endpoints = c->Workspaces[0].Endpoints;
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_TRUE(endpoints[0].IsDefault);
  EXPECT_EQ(endpoints[0].Slug, "solo");
}

// These texts are refused by ParseConfig alone, before Finish runs: unknown keys, wrong types and
// single values out of range. The message gives the full path of the key, with list positions
// counted from 0, as in "workspaces[0].agentTokens[0]".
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
      {R"({"limits": {"flowControl": 1}})", "limits.flowControl must be true or false"},
      {R"({"anonymous": {"maxSessions": 0}})", "anonymous.maxSessions must be between 1 and 10000000"},
      {R"({"anonymous": {"maxSessions": 10000001}})", "anonymous.maxSessions must be between 1 and 10000000"},
      // A body the agent's request queue could not take whole.
      {R"({"limits": {"maxBodyBytes": 67108865}})", "limits.maxBodyBytes must be between 1 and 67108864"},
      // A head whose req_start could outgrow the agent's message limit.
      {R"({"limits": {"maxHeadBytes": 65537}})", "limits.maxHeadBytes must be between 1024 and 65536"},
      {R"({"limits": {"maxConnectionsPerAddress": 0}})", "limits.maxConnectionsPerAddress must be between 1 and"},
      {R"({"limits": {"agentConnectionReserve": -1}})", "limits.agentConnectionReserve must be between 0 and"},
      {R"({"limits": {"minUploadBytesPerSecond": -1}})", "limits.minUploadBytesPerSecond must be between 0 and"},
      {R"({"limits": {"streamIdleTimeoutMs": 999}})", "limits.streamIdleTimeoutMs must be between 1000 and"},
      {R"({"workspaces": [{"id": "a", "agentTokens": [7]}]})", "workspaces[0].agentTokens[0] must be a string"},
      {R"({"workspaces": [{"id": "a", "agentTokens": ["sha256:12"]}]})", "workspaces[0].agentTokens[0]: a sha256: digest"},
      {R"({"workspaces": {}})", "workspaces must be a list"},
      {"[1]", "must be an object"},
      {"{", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseConfig(c.text);
    // The error may be read only from a failed result, so a text that parses by mistake must end
    // the test here.
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error().message(), HasSubstr(c.error));
  }
}

// Each text here is well formed and parses, but Finish refuses it. Many of the rules need more
// than one setting: a certificate needs its key, workspace ids must be unique, and slugs must be
// unique across workspaces regardless of case, so "x" in one and "X" in another collide.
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
      {R"({"limits": {"maxConnections": 100, "maxConnectionsPerAddress": 101, "agentConnectionReserve": 10}})",
       "limits.maxConnectionsPerAddress (101) must be between 1 and limits.maxConnections (100)"},
      {R"({"limits": {"maxConnections": 100, "maxConnectionsPerAddress": 50, "agentConnectionReserve": 100}})",
       "limits.agentConnectionReserve (100) must be below limits.maxConnections (100)"},
      // The defaults of the other two do not fit under a small maxConnections.
      {R"({"limits": {"maxConnections": 200}})", "limits.maxConnectionsPerAddress (256)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseConfig(c.text);
    // Parsing has to succeed first; otherwise the refusal would come from the wrong step and prove
    // nothing about Finish.
    ASSERT_TRUE(parsed) << parsed.error().message();
    Error err = Finish(*parsed);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.error));
  }
}

TEST(RelayConfig, AnAgentTokenBelongsToOneWorkspace) {
  // The same token in the clear in one workspace and as its digest in the
  // other: the digests are compared, and the token is never repeated.
  const std::string digest = "sha256:fad34a6f30260e5a8db3b53ef6af76cef8269c89b5c5a9908aecce07a33e1edd";  // "shared-token"
  // Workspace "a" lists the shared token twice on purpose: the repeat within one workspace must
  // not be what is reported. The digest is the second token of "b", hence index 1 in the expected
  // message.
  auto c = ParseConfig(R"({"workspaces": [{"id": "a", "agentTokens": ["t1", "shared-token", "shared-token"]},
                                          {"id": "b", "agentTokens": ["u1", ")" + digest + R"("]}]})");
  ASSERT_TRUE(c) << c.error().message();
  Error err = Finish(*c);
  ASSERT_TRUE(err);
  // The message points to the later entry by position and to the earlier workspace by id, which is
  // enough to find both without printing either token.
  EXPECT_THAT(err.message(), HasSubstr("workspaces[1].agentTokens[1] is also an agent token of workspace \"a\""));
  EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("shared-token")));
  // The first eight hex digits are enough to catch a shortened digest in the message as well as a
  // whole one.
  EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("fad34a6f")));

  // Different tokens, and a token repeated within one workspace, are fine.
  auto fine = ParseConfig(R"({"workspaces": [{"id": "a", "agentTokens": ["t1", "t1"]}, {"id": "b", "agentTokens": ["u1"]}]})");
  ASSERT_TRUE(fine);
  EXPECT_FALSE(Finish(*fine));
}

// The bounds are inclusive: 67108864 passes here, while 67108865 is refused in MistakesAreNamed.
// The reserve must stay strictly below maxConnections, so 999 is the largest that fits under 1000,
// whereas the limit per address may equal it.
TEST(RelayConfig, LimitsAtTheirBoundsAreAccepted) {
  auto c = ParseConfig(R"({"limits": {"maxBodyBytes": 67108864, "maxHeadBytes": 65536, "maxConnections": 1000,
                                      "maxConnectionsPerAddress": 1000, "agentConnectionReserve": 999,
                                      "streamIdleTimeoutMs": 1000}})");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_FALSE(Finish(*c));
  // Ties the number written in the file to the constant, so changing the cap without this text
  // fails the test.
  EXPECT_EQ(c->Limits.MaxBodyBytes, kMaxBodyBytesCap);
  EXPECT_EQ(c->Limits.MaxHeadBytes, kMaxHeadBytesCap);

  // Finish also checks limits set without the file.
  Config direct;
  // A Config filled in by code does not pass through ParseConfig, so Finish has to repeat the
  // range checks. One byte over the cap is enough to be refused.
  direct.Limits.MaxBodyBytes = kMaxBodyBytesCap + 1;
  Error err = Finish(direct);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("limits.maxBodyBytes"));
  // Starts again from the defaults; otherwise the previous bad value would still be there and
  // could cause the next refusal.
  direct = Config{};
  direct.Limits.MaxHeadBytes = kMaxHeadBytesCap + 1;
  ASSERT_TRUE(Finish(direct));
  direct = Config{};
  direct.Anonymous.MaxSessions = 0;
  ASSERT_TRUE(Finish(direct));
}

TEST(RelayConfig, LoadNamesTheFileAndNeverRepeatsASecret) {
  harlune::test::TempDir dir;
  // The entry has the "sha256:" prefix but no hex digest after it, so it is refused. The text
  // after the prefix might be a real token pasted by mistake, which is why the message must not
  // quote it.
  dir.write("relay.json", R"({"workspaces": [{"id": "a", "agentTokens": ["sha256:not-hex-but-a-secret"]}]})");
  auto loaded = LoadConfig(dir.file("relay.json"));
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().message(), HasSubstr("parse " + dir.file("relay.json") + ": "));
  EXPECT_THAT(loaded.error().message(), ::testing::Not(HasSubstr("not-hex-but-a-secret")));
  // A file that was named but does not exist is an error, not the same as having no file.
  EXPECT_FALSE(LoadConfig(dir.file("missing.json")));
}

// ResolveConfig reads the file if there is one, lays the flags over it and checks the result. The
// table covers the four combinations of file and flags.
TEST(RelayConfig, ResolvedFromTheFileWithTheFlagsOverIt) {
  harlune::test::TempDir dir;
  dir.write("relay.json", R"({"listen": "0.0.0.0:9000", "publicUrl": "https://file.example.com/",
    "tls": {"cert": "/file/cert.pem", "key": "/file/key.pem"}, "minAgentVersion": "0.2.0",
    "anonymous": {"enabled": true}, "trustProxy": false, "limits": {"maxStreams": 9}})");
  struct Case {
    std::string name;
    std::string path;  // empty: no file
    ConfigFlags flags;
    std::string listen, publicURL, cert, minVersion;
    bool anonymous, trustProxy;
  };
  // Every value set here differs from the one in the file, so a flag that is ignored cannot pass
  // unnoticed. NoAnonymous works in the opposite sense to the file's key: true here turns off what
  // "enabled": true turned on.
  ConfigFlags all;
  all.Listen = "127.0.0.1:7000";
  all.PublicURL = "https://flag.example.com";
  all.TLSCert = "/flag/cert.pem";
  all.TLSKey = "/flag/key.pem";
  all.MinAgentVersion = "0.4.0";
  all.NoAnonymous = true;
  all.TrustProxy = true;
  const std::vector<Case> cases = {
      {"the file alone", dir.file("relay.json"), {}, "0.0.0.0:9000", "https://file.example.com", "/file/cert.pem",
       "0.2.0", true, false},
      {"every flag over the file", dir.file("relay.json"), all, "127.0.0.1:7000", "https://flag.example.com",
       "/flag/cert.pem", "0.4.0", false, true},
      {"flags without a file", "", all, "127.0.0.1:7000", "https://flag.example.com", "/flag/cert.pem", "0.4.0",
       false, true},
      {"neither", "", {}, std::string(kDefaultListen), "", "", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = ResolveConfig(c.path, c.flags);
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(resolved->Listen, c.listen);
    EXPECT_EQ(resolved->PublicURL, c.publicURL);
    EXPECT_EQ(resolved->TLSCert, c.cert);
    EXPECT_EQ(resolved->MinAgentVersion, c.minVersion);
    EXPECT_EQ(resolved->Anonymous.Enabled, c.anonymous);
    EXPECT_EQ(resolved->TrustProxy, c.trustProxy);
    // What no flag sets comes from the file, or is the default.
    EXPECT_EQ(resolved->Limits.MaxStreams, c.path.empty() ? Limits{}.MaxStreams : 9);
  }

  // The result is checked whole: a flag can make it wrong, and file errors
  // name the file.
  ConfigFlags certOnly;
  // A certificate without a key is refused even though it came from a flag, so the checks run
  // after the flags are applied.
  certOnly.TLSCert = "/flag/cert.pem";
  auto half = ResolveConfig("", certOnly);
  ASSERT_FALSE(half);
  EXPECT_THAT(half.error().message(), HasSubstr("tls needs both"));
  dir.write("bad.json", R"({"limits": {"maxStreams": 0}})");
  auto bad = ResolveConfig(dir.file("bad.json"), {});
  ASSERT_FALSE(bad);
  // The error from parsing is passed on behind "parse", the path and a colon, the same form
  // LoadConfig gives.
  EXPECT_THAT(bad.error().message(), HasSubstr("parse " + dir.file("bad.json") + ": limits.maxStreams"));
}

// A fleet node's settings: parsed, derived (Redis URL, node id, secret
// digest) and refused when incomplete or when given without Redis.
TEST(RelayConfig, FleetSettings) {
  // A fragment without its braces, so that further keys can be joined on before it is parsed.
  const std::string fleet = R"("redis": "redis://:pw@10.0.0.5:6380/2", "peerListen": "10.0.0.1:8788",
                                "peerUrl": "http://10.0.0.1:8788/", "fleetSecret": "0123456789abcdef")";
  // A bare number for fleetLease is in milliseconds, so 3000 is the three seconds checked below.
  auto c = ParseConfig("{" + fleet + R"(, "nodeId": "node-a.1", "fleetLease": 3000})");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_FALSE(Finish(*c));
  const FleetConfig& f = c->Fleet;
  EXPECT_TRUE(f.Enabled());
  EXPECT_EQ(f.RedisServer.Host, "10.0.0.5");
  EXPECT_EQ(f.RedisServer.Port, 6380);
  EXPECT_EQ(f.RedisServer.Password, "pw");
  EXPECT_EQ(f.NodeID, "node-a.1");
  EXPECT_EQ(f.PeerURL, "http://10.0.0.1:8788");
  EXPECT_EQ(f.Lease, std::chrono::seconds(3));
  // The configuration holds a digest of the secret, so the comparison is between two digests, not
  // between texts.
  EXPECT_TRUE(Same(f.SecretDigest, SecretOf("0123456789abcdef")));

  // Without a node id, the host name names the node; the lease has its default.
  auto unnamed = ParseConfig("{" + fleet + "}");
  ASSERT_TRUE(unnamed);
  ASSERT_FALSE(Finish(*unnamed));
  // The buffer starts as zeros and gethostname gets one byte less than its size, so the name stays
  // terminated even if it had to be cut short.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(unnamed->Fleet.NodeID, host);
  EXPECT_EQ(unnamed->Fleet.Lease, std::chrono::seconds(10));

  // A relay without Redis is as it always was.
  auto alone = ParseConfig("{}");
  ASSERT_TRUE(alone);
  ASSERT_FALSE(Finish(*alone));
  EXPECT_FALSE(alone->Fleet.Enabled());
  // The host name is used as the node id only for a fleet node; without Redis the id stays unset.
  EXPECT_TRUE(alone->Fleet.NodeID.empty());

  struct Case {
    std::string text;
    std::string error;
  };
  // These two fragments complete the rows below, so that one setting is missing or wrong and the
  // expected message can be told apart from the others.
  const std::string peer = R"("peerListen": "127.0.0.1:8788", "peerUrl": "http://127.0.0.1:8788")";
  const std::string secret = R"("fleetSecret": "0123456789abcdef")";
  const std::vector<Case> cases = {
      {R"({"nodeId": "a"})", "nodeId needs redis"},
      {R"({"peerListen": "127.0.0.1:8788"})", "peerListen needs redis"},
      {R"({"peerUrl": "http://a:1"})", "peerUrl needs redis"},
      {R"({"fleetSecret": "0123456789abcdef"})", "fleetSecret needs redis"},
      {R"({"fleetLease": 2000})", "fleetLease needs redis"},
      {R"({"redis": "http://127.0.0.1:6379", )" + peer + ", " + secret + "}", "redis URL"},
      {R"({"redis": "redis://127.0.0.1", "peerUrl": "http://a:1", )" + secret + "}", "peerListen is required"},
      {R"({"redis": "redis://127.0.0.1", "peerListen": "127.0.0.1:8788", )" + secret + "}", "peerUrl is required"},
      {R"({"redis": "redis://127.0.0.1", )" + peer + "}", "fleetSecret is required"},
      {R"({"redis": "redis://127.0.0.1", "fleetSecret": "short-secret", )" + peer + "}",
       "fleetSecret must be at least 16 bytes"},
      {R"({"redis": "redis://127.0.0.1", "nodeId": "a/b", )" + peer + ", " + secret + "}", "nodeId must be"},
      {R"({"redis": "redis://127.0.0.1", "nodeId": ")" + std::string(65, 'n') + "\", " + peer + ", " + secret + "}",
       "nodeId must be"},
      {R"({"redis": "redis://127.0.0.1", "peerListen": "8788", "peerUrl": "http://a:1", )" + secret + "}",
       "peerListen"},
      {R"({"redis": "redis://127.0.0.1", "peerListen": "127.0.0.1:8787", "peerUrl": "http://a:1", )" + secret + "}",
       "is the public listen address"},
      {R"({"redis": "redis://127.0.0.1", "metricsListen": "9464", "peerListen": "0.0.0.0:9464",
           "peerUrl": "http://a:1", )" + secret + "}",
       "is the metrics address"},
      {R"({"redis": "redis://127.0.0.1", "peerListen": "127.0.0.1:8788", "peerUrl": "10.0.0.1:8788", )" + secret + "}",
       "peerUrl must be an http:// or https:// URL"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto parsed = ParseConfig(k.text);
    // All of these get through ParseConfig; which fleet settings belong together is decided in
    // Finish.
    ASSERT_TRUE(parsed) << parsed.error().message();
    Error err = Finish(*parsed);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(k.error));
    // Neither the secret nor the Redis password is ever repeated.
    EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("0123456789abcdef")));
    EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("short-secret")));
  }

  // A password in a URL that does not parse is not repeated either.
  auto badURL = ParseConfig(R"({"redis": "redis://:hunter2-password@127.0.0.1:notaport", )" + peer + ", " + secret + "}");
  // The bad port does not stop parsing: the Redis URL is kept as text and taken apart by Finish,
  // so that is where the password could leak into a message.
  ASSERT_TRUE(badURL);
  Error err = Finish(*badURL);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("hunter2-password")));

  // The lease in milliseconds, or as a span with its unit.
  struct Lease {
    // Raw JSON, inserted as it stands, so a string carries its own quotes: 3000 is a number and
    // "1500ms" a string.
    std::string json;
    std::int64_t ms;  // -1: refused
  };
  // A number counts milliseconds, while a string needs a whole number directly followed by its
  // unit. So "2m" is 120000 ms, but "10" has no unit, "1.5s" is not whole and "10 s" has a space.
  // The range applies to both forms: 299 is too short either way, and 25 hours is too long.
  const std::vector<Lease> leases = {
      {"3000", 3000}, {"\"1500ms\"", 1500}, {"\"1s\"", 1000}, {"\"2m\"", 120'000}, {"\"1h\"", 3'600'000},
      {"299", -1},    {"\"299ms\"", -1},    {"\"1.5s\"", -1}, {"\"10\"", -1},     {"\"s\"", -1},
      {"\"-1s\"", -1}, {"\"25h\"", -1},  {"\"10 s\"", -1}, {"true", -1},
  };
  for (const Lease& l : leases) {
    SCOPED_TRACE(l.json);
    // Finish is left out here: it would refuse a fleetLease given without Redis, as a row above
    // shows.
    auto parsed = ParseConfig(R"({"fleetLease": )" + l.json + "}");
    if (l.ms < 0) {
      ASSERT_FALSE(parsed);
      EXPECT_THAT(parsed.error().message(), HasSubstr("fleetLease must be"));
    } else {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->Fleet.Lease, Millis(l.ms));
    }
  }
}

TEST(RelayConfig, FleetFlagsGoOverTheFile) {
  harlune::test::TempDir dir;
  dir.write("relay.json", R"({"redis": "redis://file:6379", "nodeId": "file-node", "peerListen": "127.0.0.1:9001",
    "peerUrl": "http://file:9001", "fleetSecret": "file-secret-0123456789"})");
  ConfigFlags flags;
  // Differs from the file in scheme as well as host: "rediss" is what turns TLS on, so the check
  // below shows that the whole URL was replaced and not just its host.
  flags.Redis = "rediss://flag:6390";
  flags.NodeID = "flag-node";
  flags.PeerListen = "127.0.0.1:9002";
  flags.PeerURL = "https://flag:9002";
  flags.FleetSecret = "flag-secret-0123456789";
  auto resolved = ResolveConfig(dir.file("relay.json"), flags);
  ASSERT_TRUE(resolved) << resolved.error().message();
  const FleetConfig& f = resolved->Fleet;
  EXPECT_EQ(f.RedisServer.Host, "flag");
  EXPECT_TRUE(f.RedisServer.TLS);
  EXPECT_EQ(f.NodeID, "flag-node");
  EXPECT_EQ(f.PeerListen, "127.0.0.1:9002");
  EXPECT_EQ(f.PeerURL, "https://flag:9002");
  // The digest must come from the flag's secret, so it has to be computed after the flags are
  // applied to the file's settings.
  EXPECT_TRUE(Same(f.SecretDigest, SecretOf("flag-secret-0123456789")));

  // Flags alone make a fleet node too; a fleet flag without Redis does not.
  ConfigFlags lone;
  // A node id on its own is refused with the same message as in the file, because the merged
  // result goes through the same checks.
  lone.NodeID = "n1";
  auto refused = ResolveConfig("", lone);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("nodeId needs redis"));
}

// An IPv6 address needs brackets to separate it from the port, and they are removed from the
// parsed Address. Port 0 is accepted, which on binding lets the system choose a free port.
TEST(RelayConfig, ListenAddresses) {
  auto v4 = ParseListen("127.0.0.1:8787");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->Address, "127.0.0.1");
  EXPECT_EQ(v4->Port, 8787);
  auto v6 = ParseListen("[::1]:0");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Address, "::1");
  EXPECT_EQ(v6->Port, 0);
  // In "::1:80" the port cannot be told from the address, and "[::1]80" lacks the colon after the
  // bracket. A missing address or port is refused too, as is a port that is not a number.
  for (std::string_view bad : {"::1:80", ":80", "127.0.0.1", "127.0.0.1:x", "[::1]80"}) {
    EXPECT_FALSE(ParseListen(bad)) << bad;
  }
}

// Versions are compared part by part as numbers, so 0.10.0 is above 0.9.0 although it sorts lower
// as text. A leading "v" and build data after "+" do not count, a missing part makes 1.2 lower
// than 1.2.1, and a pre-release is below its release. A version that cannot be read, such as "dev"
// or "1.x", counts as below the minimum, so an unknown agent is not taken for a new one.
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
    // For the large parts, 4294967296 is one more than 32 bits can hold. If it wrapped around to 0
    // it would wrongly compare as lower than 4294967295.
    EXPECT_EQ(VersionBelow(c.version, c.minimum), c.below) << c.version << " vs " << c.minimum;
  }
}

}  // namespace
}  // namespace harlune::relay
