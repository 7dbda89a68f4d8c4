// Which agent serves which endpoint or anonymous session, with the models it
// announced and how busy it is: everything the relay needs to choose the
// machine and provider of a public request. One small interface, so that a
// fleet of relays could keep this table in a shared store; this program
// keeps it in memory (NewMemoryRoutingTable).
//
// A target names what a machine serves: "e/<slug>" for an endpoint (slug in
// lower case), "a/<session id>" for an anonymous session. A scope groups the
// machines among which a machine id must be unique: "w/<workspace id>" or
// the anonymous target itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/messages.hpp"

namespace harlune::relay {

struct MachineEntry {
  std::string AgentID;  // this relay's name for the connection
  std::string Target;
  std::string Scope;
  std::string MachineID;
  std::string MachineName;
  int MaxStreams = 0;  // streams the agent was told it may run
  // Filled as the agent reports:
  std::vector<protocol::Provider> Providers;
  protocol::Metrics Metrics;
  int Active = 0;  // streams the relay has open on it now
  bool Draining = false;
};

// A model as callers see it in the lists the relay answers itself.
struct ModelEntry {
  std::string Name;
  std::vector<std::string> Dialects;  // of the providers that offer it
};

struct RouteChoice {
  std::string AgentID;
  std::string ProviderID;
  // The fleet node the agent is connected to; empty: this relay.
  std::string NodeID;
};

// Kinds of a failed Route. Each says what the caller is told.
struct NoMachineKind {};  // nobody serves the target: 503
struct BusyKind {};       // every fitting machine runs its most streams: 503
struct NoModelKind {};    // no machine offers the model: 404
struct NoDialectKind {};  // the model exists, but not in the request's API dialect: 404

// How a connection replaced by a newer one of the same machine is closed
// (with 4409).
inline constexpr std::string_view kReplacedReason = "replaced by a newer connection of this machine";

class RoutingTable {
 public:
  virtual ~RoutingTable() = default;

  // A machine came online. Returns the agent id of an earlier connection of
  // the same machine id in the same scope, which the caller closes: the
  // newer connection wins.
  virtual std::optional<std::string> Attach(MachineEntry machine) = 0;
  virtual void Detach(std::string_view agentID) = 0;

  virtual void SetProviders(std::string_view agentID, std::vector<protocol::Provider> providers) = 0;
  virtual void SetMetrics(std::string_view agentID, protocol::Metrics metrics) = 0;
  virtual void SetDraining(std::string_view agentID, bool draining) = 0;
  // Streams opened (+1) and ended (-1) on an agent.
  virtual void AddActive(std::string_view agentID, int delta) = 0;

  // ChooseMachine over the machines of `target`.
  virtual Result<RouteChoice> Route(std::string_view target, std::string_view model, std::string_view dialect) const = 0;

  // ListModels over the machines of `target`.
  virtual std::vector<ModelEntry> Models(std::string_view target) const = 0;
  // The machines of `target` in connection order. The pointers are valid
  // until the table next changes: use them before any wait.
  virtual std::vector<const MachineEntry*> Entries(std::string_view target) const = 0;
  // Machines online for `target`, and machine ids seen for it since start.
  virtual std::size_t Online(std::string_view target) const = 0;
  virtual std::size_t Seen(std::string_view target) const = 0;
  // Machines online in `scope`.
  virtual std::size_t OnlineInScope(std::string_view scope) const = 0;
  // Connections of machine `machineID` in `scope` (more than one while a
  // replaced connection is still closing).
  virtual std::size_t Connections(std::string_view scope, std::string_view machineID) const = 0;
  // A copy of one machine's entry.
  virtual std::optional<MachineEntry> Machine(std::string_view agentID) const = 0;
};

std::unique_ptr<RoutingTable> NewMemoryRoutingTable();

// The same table, and `changed` told of every change to an entry after it
// is made: `soon` for what other relays should learn at once (providers,
// draining), not for the load, which changes with every request.
using EntryChanged = std::function<void(std::string_view agentID, bool soon)>;
std::unique_ptr<RoutingTable> NewObservedRoutingTable(std::unique_ptr<RoutingTable> inner, EntryChanged changed);

// The least busy of `machines` with a provider that speaks `dialect`
// (empty: any) and offers `model` (empty: any); a provider that has the
// model loaded is preferred, and of equally busy machines the first listed.
// Draining machines and those running their most streams are passed over.
// Errors carry the kinds above. Pure: the same choice for this relay's own
// table and for a fleet's machines, wherever they are connected.
Result<RouteChoice> ChooseMachine(std::span<const MachineEntry* const> machines, std::string_view model,
                                  std::string_view dialect);

// Every model `machines` announced, once, in name order, with the dialects
// of the providers that offer it.
std::vector<ModelEntry> ListModels(std::span<const MachineEntry* const> machines);

// Whether a provider's model `name` answers to `requested`: the same name,
// or the same with Ollama's implicit ":latest" tag on either side.
bool ModelMatches(std::string_view name, std::string_view requested);

}  // namespace harlune::relay
