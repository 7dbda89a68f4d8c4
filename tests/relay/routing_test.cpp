// The routing table's indexes by target and by scope: each target sees its
// own machines only, in connection order, and counts stay right as machines
// come, go and come back.
#include <gmock/gmock.h>

#include "relay/routing.hpp"

namespace harlune::relay {
namespace {

MachineEntry entry(std::string agentID, std::string target, std::string scope, std::string machineID,
                   std::vector<std::string> models) {
  MachineEntry m;
  m.AgentID = std::move(agentID);
  m.Target = std::move(target);
  m.Scope = std::move(scope);
  m.MachineID = std::move(machineID);
  m.MaxStreams = 4;
  protocol::Provider p{"ollama", {"openai"}, "label", {}};
  for (auto& name : models) p.Models.push_back(protocol::Model{std::move(name), false});
  m.Providers = {std::move(p)};
  return m;
}

std::string routed(const RoutingTable& table, std::string_view target) {
  auto choice = table.Route(target, "m", "openai");
  return choice ? choice->AgentID : "(" + choice.error().message() + ")";
}

TEST(RoutingIndex, EquallyBusyMachinesAreChosenInConnectionOrder) {
  auto table = NewMemoryRoutingTable();
  // Ids that sort the other way round from the order they connect in.
  table->Attach(entry("agent-9", "e/prod", "w/acme", "m9", {"m"}));
  table->Attach(entry("agent-10", "e/prod", "w/acme", "m10", {"m"}));
  table->Attach(entry("agent-11", "e/prod", "w/acme", "m11", {"m"}));
  EXPECT_EQ(routed(*table, "e/prod"), "agent-9");
  table->AddActive("agent-9", +1);
  EXPECT_EQ(routed(*table, "e/prod"), "agent-10");
  table->AddActive("agent-10", +1);
  EXPECT_EQ(routed(*table, "e/prod"), "agent-11");
  table->AddActive("agent-11", +1);
  EXPECT_EQ(routed(*table, "e/prod"), "agent-9");

  // A machine that comes back queues behind those that stayed.
  table->Detach("agent-9");
  table->Attach(entry("agent-9", "e/prod", "w/acme", "m9", {"m"}));
  table->AddActive("agent-9", +1);
  EXPECT_EQ(routed(*table, "e/prod"), "agent-10");
  table->AddActive("agent-10", -1);
  table->AddActive("agent-11", -1);
  table->AddActive("agent-9", -1);
  EXPECT_EQ(routed(*table, "e/prod"), "agent-10");
}

TEST(RoutingIndex, TargetsAndScopesSeeOnlyTheirOwnMachines) {
  auto table = NewMemoryRoutingTable();
  table->Attach(entry("a1", "e/prod", "w/acme", "m1", {"m", "only-prod"}));
  table->Attach(entry("a2", "e/beta", "w/acme", "m2", {"m", "only-beta"}));
  table->Attach(entry("a3", "e/theirs", "w/other", "m1", {"m"}));
  table->Attach(entry("a4", "a/s1", "a/s1", "m4", {"m"}));

  struct Case {
    std::string target;
    std::size_t online;
    std::string routedTo;
    std::vector<std::string> models;
  };
  const std::vector<Case> cases = {
      {"e/prod", 1, "a1", {"m", "only-prod"}},
      {"e/beta", 1, "a2", {"m", "only-beta"}},
      {"e/theirs", 1, "a3", {"m"}},
      {"a/s1", 1, "a4", {"m"}},
      {"e/nobody", 0, "(no machine is online for this URL)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(table->Online(c.target), c.online);
    EXPECT_EQ(routed(*table, c.target), c.routedTo);
    std::vector<std::string> names;
    for (const auto& m : table->Models(c.target)) names.push_back(m.Name);
    EXPECT_EQ(names, c.models);
  }
  EXPECT_EQ(table->OnlineInScope("w/acme"), 2u);
  EXPECT_EQ(table->OnlineInScope("w/other"), 1u);
  EXPECT_EQ(table->OnlineInScope("a/s1"), 1u);
  EXPECT_EQ(table->OnlineInScope("w/nobody"), 0u);

  // Leaving takes a machine out of every index; the totals stay.
  table->Detach("a1");
  table->Detach("a4");
  table->Detach("a4");  // twice is harmless
  EXPECT_EQ(table->Online("e/prod"), 0u);
  EXPECT_TRUE(table->Route("e/prod", "m", "openai").error().as<NoMachineKind>());
  EXPECT_TRUE(table->Models("e/prod").empty());
  EXPECT_EQ(table->OnlineInScope("w/acme"), 1u);
  EXPECT_EQ(table->OnlineInScope("a/s1"), 0u);
  EXPECT_EQ(table->Seen("e/prod"), 1u);
  EXPECT_EQ(table->Seen("a/s1"), 0u);  // anonymous sessions are not totalled
  EXPECT_EQ(routed(*table, "e/beta"), "a2");
}

TEST(RoutingIndex, AReconnectingMachineNamesItsNewestEarlierConnection) {
  auto table = NewMemoryRoutingTable();
  EXPECT_FALSE(table->Attach(entry("c1", "e/prod", "w/acme", "box", {"m"})));
  EXPECT_EQ(table->Attach(entry("c2", "e/beta", "w/acme", "box", {"m"})), "c1");
  // The replaced connection is still closing when a third one comes.
  EXPECT_EQ(table->Attach(entry("c3", "e/prod", "w/acme", "box", {"m"})), "c2");
  EXPECT_EQ(table->OnlineInScope("w/acme"), 3u);
  EXPECT_EQ(table->Connections("w/acme", "box"), 3u);
  EXPECT_EQ(table->Connections("w/acme", "other-box"), 0u);
  EXPECT_EQ(table->Connections("w/other", "box"), 0u);
  table->Detach("c3");
  EXPECT_EQ(table->Connections("w/acme", "box"), 2u);
  EXPECT_EQ(table->Attach(entry("c4", "e/prod", "w/acme", "box", {"m"})), "c2");
  table->Detach("c1");
  table->Detach("c2");
  table->Detach("c4");
  EXPECT_EQ(table->Connections("w/acme", "box"), 0u);
  EXPECT_FALSE(table->Attach(entry("c5", "e/prod", "w/acme", "box", {"m"})));
  // Another scope, the same machine id: no conflict.
  EXPECT_FALSE(table->Attach(entry("c6", "e/theirs", "w/other", "box", {"m"})));
  // Attaching an id again replaces its entry instead of adding one.
  table->Attach(entry("c6", "e/theirs", "w/other", "box", {"m"}));
  EXPECT_EQ(table->Online("e/theirs"), 1u);
  EXPECT_EQ(table->OnlineInScope("w/other"), 1u);
}

// The choice works on any list of entries, as a fleet node lists its own
// machines first and then those of other nodes: the list's order breaks
// ties, so an equally busy machine here wins over one a hop away.
TEST(MachineChoice, OverAnyListTheFirstListedWinsATie) {
  MachineEntry local = entry("node-a-agent-1", "e/prod", "w/acme", "m1", {"m", "small"});
  MachineEntry remote = entry("node-b-agent-7", "e/prod", "w/acme", "m2", {"m"});
  remote.Providers.push_back(protocol::Provider{"vllm", {"anthropic"}, "label", {protocol::Model{"big", true}}});
  std::vector<const MachineEntry*> list = {&local, &remote};

  struct Case {
    std::string name;
    int localActive, remoteActive;
    bool localDraining, remoteDraining;
    std::string model, dialect;
    std::string chosen;  // agent id, or the error kind
  };
  const std::vector<Case> cases = {
      {"a tie goes to the first listed", 0, 0, false, false, "m", "openai", "node-a-agent-1"},
      {"the less busy wins", 2, 1, false, false, "m", "openai", "node-b-agent-7"},
      {"a full machine is passed over", 4, 3, false, false, "m", "openai", "node-b-agent-7"},
      {"a draining machine is passed over", 0, 3, true, false, "m", "openai", "node-b-agent-7"},
      {"only one offers the model", 0, 3, false, false, "big", "anthropic", "node-b-agent-7"},
      {"every fitting machine is full", 4, 4, false, false, "m", "openai", "busy"},
      {"nobody offers the model", 0, 0, false, false, "gpt-9", "openai", "no model"},
      {"the model, not in this dialect", 0, 0, false, false, "big", "openai", "no dialect"},
      {"everyone drains", 0, 0, true, true, "small", "openai", "no machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    local.Active = c.localActive;
    remote.Active = c.remoteActive;
    local.Draining = c.localDraining;
    remote.Draining = c.remoteDraining;
    auto choice = ChooseMachine(list, c.model, c.dialect);
    std::string got;
    if (choice) {
      got = choice->AgentID;
      EXPECT_TRUE(choice->NodeID.empty());  // the caller knows where its entries are
    } else if (choice.error().as<BusyKind>()) {
      got = "busy";
    } else if (choice.error().as<NoModelKind>()) {
      got = "no model";
    } else if (choice.error().as<NoDialectKind>()) {
      got = "no dialect";
    } else if (choice.error().as<NoMachineKind>()) {
      got = "no machine";
    }
    EXPECT_EQ(got, c.chosen);
  }
  EXPECT_TRUE(ChooseMachine({}, "m", "openai").error().as<NoMachineKind>());

  // The model list merges every entry's models and dialects.
  auto models = ListModels(list);
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].Name, "big");
  EXPECT_EQ(models[0].Dialects, std::vector<std::string>{"anthropic"});
  EXPECT_EQ(models[1].Name, "m");
  EXPECT_EQ(models[1].Dialects, std::vector<std::string>{"openai"});
  EXPECT_EQ(models[2].Name, "small");
}

// A fleet node learns of its own agents' changes through the table: each
// report comes after the change, so reading the entry then sees it.
TEST(ObservedRoutingTable, ReportsEveryChangeOnceItIsMade) {
  std::vector<std::string> reports;
  RoutingTable* seen = nullptr;
  auto table = NewObservedRoutingTable(NewMemoryRoutingTable(), [&](std::string_view id, bool soon) {
    auto m = seen->Machine(id);
    ASSERT_TRUE(m);
    reports.push_back(std::string(id) + (soon ? " soon" : " later") + " active=" + std::to_string(m->Active) +
                      " providers=" + std::to_string(m->Providers.size()) + (m->Draining ? " draining" : ""));
  });
  seen = table.get();
  table->Attach(entry("a1", "e/prod", "w/acme", "m1", {"m"}));
  EXPECT_TRUE(reports.empty());  // attaching is the caller's own act
  table->AddActive("a1", +1);
  table->SetProviders("a1", {});
  table->SetMetrics("a1", protocol::Metrics{});
  table->SetDraining("a1", true);
  EXPECT_EQ(reports, (std::vector<std::string>{"a1 later active=1 providers=1", "a1 soon active=1 providers=0",
                                               "a1 later active=1 providers=0",
                                               "a1 soon active=1 providers=0 draining"}));
  EXPECT_EQ(routed(*table, "e/prod"), "(no machine is online for this URL)");
  EXPECT_EQ(table->Entries("e/prod").size(), 1u);
  table->Detach("a1");
  EXPECT_EQ(reports.size(), 4u);
  EXPECT_TRUE(table->Entries("e/prod").empty());
}

}  // namespace
}  // namespace harlune::relay
