// The pure parts of a fleet node: the cache of other nodes' machines, the
// peer listener's paths, and the fleet's headers kept from agents.
#include <gmock/gmock.h>

#include "relay/caller_auth.hpp"
#include "relay/fleet_cache.hpp"
#include "relay/peer_path.hpp"

namespace harlune::relay {
namespace {

FleetMachine remoteMachine(std::string agentID, std::string target, std::string node, int active = 0) {
  FleetMachine m;
  m.Entry.AgentID = std::move(agentID);
  m.Entry.Target = std::move(target);
  m.Entry.Scope = "w/acme";
  m.Entry.MachineID = "m-" + m.Entry.AgentID;
  m.Entry.MaxStreams = 4;
  m.Entry.Active = active;
  m.NodeID = std::move(node);
  return m;
}

std::vector<std::string> ids(const std::vector<const MachineEntry*>& entries) {
  std::vector<std::string> out;
  for (const MachineEntry* e : entries) out.push_back(e->AgentID);
  return out;
}

TEST(FleetCache, KnowsOnlyTheTargetsItLoaded) {
  FleetCache cache;
  EXPECT_FALSE(cache.Has("e/prod"));
  // A machine read for a target nobody asked for here is not kept.
  cache.Put(remoteMachine("b-agent-1", "e/prod", "b"));
  EXPECT_TRUE(cache.Entries("e/prod").empty());
  EXPECT_EQ(cache.Find("b-agent-1"), nullptr);

  // Loaded empty is known too: no machine elsewhere.
  cache.Load("e/beta", {});
  EXPECT_TRUE(cache.Has("e/beta"));
  EXPECT_EQ(cache.Online("e/beta"), 0u);

  cache.Load("e/prod", {remoteMachine("c-agent-9", "e/prod", "c"), remoteMachine("b-agent-1", "e/prod", "b"),
                        remoteMachine("b-agent-2", "e/other", "b")});
  EXPECT_EQ(ids(cache.Entries("e/prod")), (std::vector<std::string>{"b-agent-1", "c-agent-9"}));
  EXPECT_EQ(cache.Find("b-agent-2"), nullptr);  // another target's
  ASSERT_NE(cache.Find("c-agent-9"), nullptr);
  EXPECT_EQ(cache.Find("c-agent-9")->NodeID, "c");
  EXPECT_EQ(cache.Nodes(), (std::vector<std::string>{"b", "c"}));

  // Events keep it current: a changed entry replaces the old one, a new
  // one joins, a gone one leaves.
  FleetMachine changed = remoteMachine("b-agent-1", "e/prod", "b", 3);
  changed.Entry.Draining = true;
  cache.Put(changed);
  cache.Put(remoteMachine("d-agent-4", "e/prod", "d"));
  cache.Remove("c-agent-9");
  EXPECT_EQ(ids(cache.Entries("e/prod")), (std::vector<std::string>{"b-agent-1", "d-agent-4"}));
  EXPECT_TRUE(cache.Find("b-agent-1")->Entry.Draining);
  EXPECT_EQ(cache.Find("b-agent-1")->Entry.Active, 3);

  // A node that left takes its machines with it; the target stays known.
  cache.DropNode("b");
  EXPECT_EQ(ids(cache.Entries("e/prod")), std::vector<std::string>{"d-agent-4"});
  EXPECT_TRUE(cache.Has("e/prod"));
  cache.DropTarget("e/prod");
  EXPECT_FALSE(cache.Has("e/prod"));
  EXPECT_EQ(cache.Find("d-agent-4"), nullptr);
  EXPECT_TRUE(cache.Has("e/beta"));
  cache.Clear();
  EXPECT_FALSE(cache.Has("e/beta"));
}

// A machine's load is what its node published or what this node forwards
// to it now, whichever is more: a burst from here counts at once, and once
// published this node's own forwards are not counted twice.
TEST(FleetCache, ForwardsFromHereCountUntilTheirNodePublishesThem) {
  FleetCache cache;
  cache.Load("e/prod", {remoteMachine("b-agent-1", "e/prod", "b", 1)});
  auto active = [&] { return cache.Find("b-agent-1")->Entry.Active; };
  EXPECT_EQ(active(), 1);
  cache.AddForwarding("b-agent-1", +1);
  EXPECT_EQ(active(), 1);
  cache.AddForwarding("b-agent-1", +1);
  cache.AddForwarding("b-agent-1", +1);
  EXPECT_EQ(active(), 3);
  // The node publishes the three; then one ends here.
  cache.Put(remoteMachine("b-agent-1", "e/prod", "b", 3));
  cache.AddForwarding("b-agent-1", -1);
  EXPECT_EQ(active(), 3);
  // A forward that started before the entry was read again still counts.
  cache.Remove("b-agent-1");
  cache.Put(remoteMachine("b-agent-1", "e/prod", "b", 0));
  EXPECT_EQ(active(), 2);
  cache.AddForwarding("b-agent-1", -1);
  cache.AddForwarding("b-agent-1", -1);
  cache.AddForwarding("b-agent-1", -1);  // never below zero
  EXPECT_EQ(active(), 0);
  cache.AddForwarding("b-agent-1", +1);
  EXPECT_EQ(active(), 1);
}

TEST(PeerPath, ForwardedTargetsRoundTrip) {
  struct Case {
    std::string agent, provider, path;
  };
  const std::vector<Case> cases = {
      {"node-a-agent-17", "ollama", "/v1/chat/completions"},
      {"node.b_1-agent-2", "openai-compatible:8000/x y", "/api/generate?stream=true&a=%2F"},
      {"a", "p%", "/v1beta/models/gemini:generateContent?alt=sse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    std::string target = PeerTarget(c.agent, c.provider, c.path);
    EXPECT_TRUE(target.starts_with("/peer/v1/agents/"));
    auto parsed = ParsePeerTarget(target);
    ASSERT_TRUE(parsed) << target;
    EXPECT_EQ(parsed->AgentID, c.agent);
    EXPECT_EQ(parsed->ProviderID, c.provider);
    EXPECT_EQ(parsed->Path, c.path);
  }
  EXPECT_EQ(PeerTarget("a-agent-1", "x/y", "/v1/models"), "/peer/v1/agents/a-agent-1/providers/x%2Fy/v1/models");
}

TEST(PeerPath, AnythingElseIsNoPeerRequest) {
  for (std::string_view target :
       {"/", "/peer", "/peer/v1/agents/", "/peer/v1/agents/a", "/peer/v1/agents/a/providers/p",
        "/peer/v1/agents//providers/p/v1/models", "/peer/v1/agents/a/providers//v1/models",
        "/peer/v1/agents/a/models/p/v1/models", "/peer/v1/agents/a%zz/providers/p/v1/models",
        "/peer/v1/agents/a/providers/p?x=/v1", "/e/prod/v1/models", "/PEER/v1/agents/a/providers/p/v1"}) {
    EXPECT_FALSE(ParsePeerTarget(target)) << target;
  }
}

// The fleet's headers, its secret among them, never reach an agent, however
// a caller spells them.
TEST(PeerPath, FleetHeadersStayBetweenNodes) {
  net::HeaderList in = {{"x-harlune-fleet-secret", "s"}, {"X-Harlune-Fleet-Caller", "1.2.3.4"},
                        {"x-harlune-fleet-node", "b"},   {"x-harlune-fleet-miss", "agent"},
                        {"x-harlune-other", "kept"},     {"Content-Type", "application/json"}};
  auto out = RelayedHeaders(in);
  std::set<std::string> names;
  for (const auto& [name, values] : out) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"Content-Type", "x-harlune-other"}));
}

}  // namespace
}  // namespace harlune::relay
