// The fleet's shared routing state in Redis. Multi-key changes run as the
// Lua scripts of fleet_scripts.hpp (atomic on the server); reads are plain
// commands, pipelined where a list needs one read per agent.
//
// The scripts go out with EVAL each time rather than EVALSHA: they are a few
// hundred bytes, Redis caches what it compiled by the script's digest, and
// there is no NOSCRIPT round to handle after a restart or a failover.
#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "relay/fleet_scripts.hpp"
#include "relay/fleet_store.hpp"

namespace harlune::relay {

namespace {

// The fields of an agent hash.
constexpr std::string_view kFieldAgent = "agentId";
constexpr std::string_view kFieldTarget = "target";
constexpr std::string_view kFieldScope = "scope";
constexpr std::string_view kFieldMachine = "machineId";
constexpr std::string_view kFieldMachineName = "machineName";
constexpr std::string_view kFieldMaxStreams = "maxStreams";
constexpr std::string_view kFieldProviders = "providers";
constexpr std::string_view kFieldMetrics = "metrics";
constexpr std::string_view kFieldActive = "active";
constexpr std::string_view kFieldDraining = "draining";
// kAttach reads this field by its literal name, 'node', to learn where a replaced agent lives, so
// the two spellings have to stay the same.
constexpr std::string_view kFieldNode = "node";

// Machine totals are kept for endpoints only, as the single relay keeps
// them: anonymous sessions come and go, and their sets would pile up.
constexpr std::string_view kEndpointTargetPrefix = "e/";

// Name and value go in as a pair: the scripts hand this tail of the command to HSET, which refuses
// an odd number of arguments after the key.
void fleetField(redis::Command& cmd, std::string_view name, std::string value) {
  cmd.emplace_back(name);
  cmd.push_back(std::move(value));
}

// The fields that change while the agent is connected.
void fleetChangingFields(redis::Command& cmd, const MachineEntry& e) {
  fleetField(cmd, kFieldProviders, protocol::Encode(protocol::Providers{.List = e.Providers}));
  fleetField(cmd, kFieldMetrics, protocol::Encode(e.Metrics));
  fleetField(cmd, kFieldActive, std::to_string(e.Active));
  fleetField(cmd, kFieldDraining, e.Draining ? "1" : "0");
}

// Builds the whole hash for Attach. Agent id and node are compulsory for fleetMachineFrom, which
// refuses a hash without them; the node is a parameter because FleetMachine keeps it beside the
// entry.
void fleetAllFields(redis::Command& cmd, const MachineEntry& e, const std::string& node) {
  fleetField(cmd, kFieldAgent, e.AgentID);
  fleetField(cmd, kFieldTarget, e.Target);
  fleetField(cmd, kFieldScope, e.Scope);
  fleetField(cmd, kFieldMachine, e.MachineID);
  fleetField(cmd, kFieldMachineName, e.MachineName);
  fleetField(cmd, kFieldMaxStreams, std::to_string(e.MaxStreams));
  fleetChangingFields(cmd, e);
  fleetField(cmd, kFieldNode, node);
}

Result<int> fleetInt(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Both checks are needed: from_chars stops at the first character that is not a digit, so "12x"
  // gives 12 without an error and only `end` shows the rest. Empty text and a number too large for
  // int fail through `ec`.
  if (ec != std::errc{} || end != text.data() + text.size()) return fail(Error::make("not a whole number"));
  return n;
}

// An agent hash (HGETALL's field/value list) as a machine; nullopt for an
// empty one, which is how Redis shows a hash whose lease ran out.
Result<std::optional<FleetMachine>> fleetMachineFrom(const redis::RedisReply& reply) {
  if (reply.Kind != redis::RedisReply::Type::Array || reply.Items.size() % 2 != 0) {
    return fail(Error::make("not a field/value list"));
  }
  if (reply.Items.empty()) return std::nullopt;
  std::map<std::string_view, std::string_view> fields;
  for (std::size_t i = 0; i + 1 < reply.Items.size(); i += 2) {
    auto name = reply.Items[i].text();
    auto value = reply.Items[i + 1].text();
    if (!name || !value) return fail(Error::make("not a field/value list"));
    fields[*name] = *value;
  }
  auto get = [&](std::string_view name) -> std::string_view {
    auto it = fields.find(name);
    return it == fields.end() ? std::string_view{} : it->second;
  };

  FleetMachine m;
  MachineEntry& e = m.Entry;
  e.AgentID = get(kFieldAgent);
  m.NodeID = get(kFieldNode);
  // A hash that exists but lacks either is an error, not a machine that is gone: only the empty
  // list above stands for that.
  if (e.AgentID.empty() || m.NodeID.empty()) return fail(Error::make("no agent id or node"));
  e.Target = get(kFieldTarget);
  e.Scope = get(kFieldScope);
  e.MachineID = get(kFieldMachine);
  e.MachineName = get(kFieldMachineName);
  e.Draining = get(kFieldDraining) == "1";
  // A missing or empty number leaves the entry's default in place, while text that is not a whole
  // number fails the entire machine, with the field's name in the error.
  for (auto [name, out] : {std::pair{kFieldMaxStreams, &e.MaxStreams}, std::pair{kFieldActive, &e.Active}}) {
    if (get(name).empty()) continue;
    auto n = fleetInt(get(name));
    if (!n) return fail(wrap(n.error(), std::string(name)));
    *out = *n;
  }
  if (auto text = get(kFieldProviders); !text.empty()) {
    auto providers = protocol::Decode<protocol::Providers>(text);
    if (!providers) return fail(wrap(providers.error(), std::string(kFieldProviders)));
    e.Providers = std::move(providers->List);
  }
  if (auto text = get(kFieldMetrics); !text.empty()) {
    auto metrics = protocol::Decode<protocol::Metrics>(text);
    if (!metrics) return fail(wrap(metrics.error(), std::string(kFieldMetrics)));
    e.Metrics = std::move(*metrics);
  }
  return m;
}

Error fleetReplyError(const redis::RedisReply& reply) { return Error::with(redis::RedisErrorKind{}, reply.Text); }

// Keeps Redis's own message and RedisErrorKind when Redis refused the command; a reply of the
// wrong shape has no such text and gets a plain error.
Error fleetUnexpected(const redis::RedisReply& reply) {
  if (reply.error()) return fleetReplyError(reply);
  return Error::make("unexpected reply from Redis");
}

}  // namespace

FleetStore::FleetStore(redis::RedisLink& link, FleetSettings settings) : link_(link), settings_(std::move(settings)) {}

std::string FleetStore::EventsChannel() const { return settings_.KeyPrefix + "events"; }

// Joins prefix, kind, colon and name: prefix "p:" with "agent" and "a1" gives "p:agent:a1".
// kAttach and kPrune build agent keys themselves as prefix .. 'agent:' .. id, so a change of this
// layout has to be made there as well.
std::string FleetStore::key(std::string_view kind, std::string_view name) const {
  std::string k = settings_.KeyPrefix;
  k.append(kind).append(":").append(name);
  return k;
}

asio::awaitable<Error> FleetStore::Renew(Context ctx, const std::vector<std::string>& agentIDs) {
  const std::string lease = std::to_string(settings_.Lease.count());
  std::vector<redis::Command> commands;
  commands.reserve(agentIDs.size() + 1);
  // SET rather than PEXPIRE: a node key that Redis lost is written back.
  commands.push_back({"SET", key("node", settings_.NodeID), settings_.PeerURL, "PX", lease});
  // PEXPIRE only extends a hash that is still there and answers 0 when it is not. The entry's
  // content is not at hand here, so a lost one can only be reported, not written back.
  for (const auto& id : agentIDs) commands.push_back({"PEXPIRE", key("agent", id), lease});
  auto replies = co_await link_.Pipeline(ctx, std::move(commands));
  if (!replies) co_return wrap(replies.error(), "fleet renew");
  // Replies are matched to commands by position: the node key's SET is reply 0 and agentIDs[i] is
  // reply i + 1, so two agents make three replies.
  if (replies->size() != agentIDs.size() + 1) co_return Error::make("fleet renew: unexpected reply from Redis");
  if ((*replies)[0].error()) co_return wrap(fleetReplyError((*replies)[0]), "fleet renew");
  FleetEntryLostKind lost;
  for (std::size_t i = 0; i < agentIDs.size(); ++i) {
    const auto& reply = (*replies)[i + 1];
    auto renewed = reply.integer();
    if (!renewed) co_return wrap(fleetUnexpected(reply), "fleet renew " + agentIDs[i]);
    if (*renewed == 0) lost.AgentIDs.push_back(agentIDs[i]);
  }
  if (lost.AgentIDs.empty()) co_return Error{};
  std::string names;
  for (const auto& id : lost.AgentIDs) names += (names.empty() ? "" : ", ") + id;
  co_return Error::with(std::move(lost), "fleet renew: entries lost: " + names);
}

asio::awaitable<Error> FleetStore::Leave(Context ctx) {
  FleetEvent gone{.Kind = FleetEvent::Type::NodeGone, .NodeID = settings_.NodeID};
  // DEL goes before PUBLISH, so a node that reacts to the event no longer finds this one's address
  // through PeerURL. Agent hashes are not touched here: those that were not detached run out with
  // their leases.
  std::vector<redis::Command> commands{{"DEL", key("node", settings_.NodeID)},
                                       {"PUBLISH", EventsChannel(), EncodeFleetEvent(gone)}};
  auto replies = co_await link_.Pipeline(ctx, std::move(commands));
  if (!replies) co_return wrap(replies.error(), "fleet leave");
  for (const auto& reply : *replies) {
    if (reply.error()) co_return wrap(fleetReplyError(reply), "fleet leave");
  }
  co_return Error{};
}

asio::awaitable<Result<std::optional<FleetStore::Replaced>>> FleetStore::Attach(Context ctx, const MachineEntry& entry,
                                                                                int maxMachines, int closeCode,
                                                                                std::string closeReason) {
  const std::string what = "fleet attach " + entry.AgentID;
  // For other targets the seen key is still passed, since the script expects four keys, but "0"
  // keeps it from being written.
  const bool recordSeen = entry.Target.starts_with(kEndpointTargetPrefix);
  // The order is kAttach's contract: "4" is the number of KEYS, eleven arguments follow, and the
  // entry's fields begin at ARGV[12]. An argument added before them shifts that index, which the
  // script's unpack has to follow.
  redis::Command cmd{"EVAL",
                     std::string(fleet_scripts::kAttach),
                     "4",
                     key("scope", entry.Scope),
                     key("agent", entry.AgentID),
                     key("target", entry.Target),
                     key("seen", entry.Target),
                     settings_.KeyPrefix,
                     entry.MachineID,
                     entry.AgentID,
                     std::to_string(maxMachines),
                     std::to_string(settings_.Lease.count()),
                     std::to_string(closeCode),
                     std::move(closeReason),
                     EventsChannel(),
                     settings_.NodeID,
                     entry.Target,
                     recordSeen ? "1" : "0"};
  fleetAllFields(cmd, entry, settings_.NodeID);
  auto reply = co_await link_.Run(ctx, std::move(cmd));
  if (!reply) co_return fail(wrap(reply.error(), what));

  const auto& items = reply->Items;
  auto verdict = items.empty() ? std::nullopt : items[0].text();
  // The script refuses before it writes the new entry. The machine's own slot does not count: with
  // a limit of 2, two other live machines refuse it, but one other plus its own earlier connection
  // lets it in as a replacement. A limit of 0 or less never gets here.
  if (verdict == "limit" && items.size() == 2) {
    co_return fail(wrap(Error::with(FleetPlanLimitKind{maxMachines}, "plan limit reached: " +
                                                                         std::to_string(maxMachines) +
                                                                         " machine(s) online"),
                        what));
  }
  if (verdict != "ok" || items.size() != 3 || !items[1].text() || !items[2].text()) {
    co_return fail(wrap(fleetUnexpected(*reply), what));
  }
  // Empty when the machine had no live agent, or attached again under the same agent id. Otherwise
  // the script itself has published the Close event for the replaced agent, so the caller need not
  // send one.
  if (items[1].text()->empty()) co_return std::nullopt;
  co_return Replaced{std::string(*items[1].text()), std::string(*items[2].text())};
}

asio::awaitable<Error> FleetStore::Detach(Context ctx, const MachineEntry& entry) {
  // The keys come from the entry, so its target, scope and machine id have to be those it was
  // attached with. A second Detach changes no state, though it publishes the gone event again. The
  // seen set is left alone, so Seen still counts the machine.
  redis::Command cmd{"EVAL",
                     std::string(fleet_scripts::kDetach),
                     "3",
                     key("agent", entry.AgentID),
                     key("target", entry.Target),
                     key("scope", entry.Scope),
                     entry.AgentID,
                     entry.MachineID,
                     EventsChannel(),
                     settings_.NodeID,
                     entry.Target};
  auto reply = co_await link_.Run(ctx, std::move(cmd));
  if (!reply) co_return wrap(reply.error(), "fleet detach " + entry.AgentID);
  co_return Error{};
}

asio::awaitable<Error> FleetStore::Update(Context ctx, const MachineEntry& entry) {
  const std::string what = "fleet update " + entry.AgentID;
  // Only the four changing fields follow, from ARGV[5] on. HSET leaves the hash's time to live as
  // it is, so an update does not stand in for Renew.
  redis::Command cmd{"EVAL",          std::string(fleet_scripts::kUpdate),
                     "1",             key("agent", entry.AgentID),
                     EventsChannel(), entry.AgentID,
                     settings_.NodeID, entry.Target};
  fleetChangingFields(cmd, entry);
  auto reply = co_await link_.Run(ctx, std::move(cmd));
  if (!reply) co_return wrap(reply.error(), what);
  auto written = reply->integer();
  if (!written) co_return wrap(fleetUnexpected(*reply), what);
  if (*written == 0) {
    co_return Error::with(FleetEntryLostKind{{entry.AgentID}}, what + ": the entry is gone");
  }
  co_return Error{};
}

asio::awaitable<Error> FleetStore::RequestClose(Context ctx, std::string_view nodeID, std::string_view agentID, int code,
                                                std::string reason) {
  // Nothing is stored in Redis: the node that holds the agent has to be listening, as PUBLISH
  // reaches only current subscribers. Both ids have to be non-empty, or DecodeFleetEvent rejects
  // the event.
  FleetEvent close{.Kind = FleetEvent::Type::Close,
                   .AgentID = std::string(agentID),
                   .NodeID = std::string(nodeID),
                   .Code = code,
                   .Reason = std::move(reason)};
  redis::Command cmd{"PUBLISH", EventsChannel(), EncodeFleetEvent(close)};
  auto reply = co_await link_.Run(ctx, std::move(cmd));
  if (!reply) co_return wrap(reply.error(), "fleet close " + close.AgentID);
  co_return Error{};
}

// Takes two round trips, the target's set and then one HGETALL per id. The set has no lease of its
// own, so it can name agents whose hashes have run out; those are left out of the list and pruned.
asio::awaitable<Result<std::vector<FleetMachine>>> FleetStore::Machines(Context ctx, std::string_view target) {
  const std::string what = "fleet machines " + std::string(target);
  const std::string targetKey = key("target", target);
  redis::Command members{"SMEMBERS", targetKey};
  auto ids = co_await link_.Run(ctx, std::move(members));
  if (!ids) co_return fail(wrap(ids.error(), what));
  if (ids->Kind != redis::RedisReply::Type::Array) co_return fail(wrap(fleetUnexpected(*ids), what));
  std::vector<std::string> agentIDs;
  for (const auto& item : ids->Items) {
    if (auto id = item.text()) agentIDs.emplace_back(*id);
  }
  std::vector<FleetMachine> machines;
  if (agentIDs.empty()) co_return machines;

  std::vector<redis::Command> reads;
  reads.reserve(agentIDs.size());
  for (const auto& id : agentIDs) reads.push_back({"HGETALL", key("agent", id)});
  auto hashes = co_await link_.Pipeline(ctx, std::move(reads));
  if (!hashes) co_return fail(wrap(hashes.error(), what));
  if (hashes->size() != agentIDs.size()) co_return fail(Error::make(what + ": unexpected reply from Redis"));

  std::vector<std::string> gone;
  for (std::size_t i = 0; i < agentIDs.size(); ++i) {
    const auto& hash = (*hashes)[i];
    if (hash.error()) co_return fail(wrap(fleetReplyError(hash), what));
    auto machine = fleetMachineFrom(hash);
    if (!machine) co_return fail(wrap(machine.error(), what + ": entry " + agentIDs[i]));
    if (*machine) {
      machines.push_back(std::move(**machine));
    } else {
      gone.push_back(agentIDs[i]);
    }
  }
  if (!gone.empty()) {
    redis::Command prune{"EVAL", std::string(fleet_scripts::kPrune), "1", targetKey, settings_.KeyPrefix};
    prune.insert(prune.end(), gone.begin(), gone.end());
    // Tidying only: the list is right either way, and a failure here shows
    // again on the next command.
    auto pruned = co_await link_.Run(ctx, std::move(prune));
    (void)pruned;
  }
  // SMEMBERS promises no order; sorting gives callers the same agent id order that
  // FleetCache::Entries keeps.
  std::sort(machines.begin(), machines.end(),
            [](const FleetMachine& a, const FleetMachine& b) { return a.Entry.AgentID < b.Entry.AgentID; });
  co_return machines;
}

asio::awaitable<Result<std::optional<FleetMachine>>> FleetStore::Machine(Context ctx, std::string_view agentID) {
  const std::string what = "fleet machine " + std::string(agentID);
  redis::Command cmd{"HGETALL", key("agent", agentID)};
  auto hash = co_await link_.Run(ctx, std::move(cmd));
  if (!hash) co_return fail(wrap(hash.error(), what));
  // A hash that has run out is a success holding nullopt. Unlike Machines, this leaves the id in
  // the target's set.
  auto machine = fleetMachineFrom(*hash);
  if (!machine) co_return fail(wrap(machine.error(), what));
  co_return std::move(*machine);
}

asio::awaitable<Result<std::size_t>> FleetStore::Seen(Context ctx, std::string_view target) {
  const std::string what = "fleet seen " + std::string(target);
  // Counts distinct machine ids, so one that attaches three times adds one. SCARD answers 0 for a
  // key that does not exist, which is what targets outside "e/" get, as Attach records nothing for
  // them.
  redis::Command cmd{"SCARD", key("seen", target)};
  auto count = co_await link_.Run(ctx, std::move(cmd));
  if (!count) co_return fail(wrap(count.error(), what));
  auto n = count->integer();
  if (!n || *n < 0) co_return fail(wrap(fleetUnexpected(*count), what));
  co_return static_cast<std::size_t>(*n);
}

asio::awaitable<Result<std::optional<std::string>>> FleetStore::PeerURL(Context ctx, std::string_view nodeID) {
  const std::string what = "fleet node " + std::string(nodeID);
  // Renew writes this key under the lease, so nullopt means the node has not renewed within it, or
  // has left.
  redis::Command cmd{"GET", key("node", nodeID)};
  auto url = co_await link_.Run(ctx, std::move(cmd));
  if (!url) co_return fail(wrap(url.error(), what));
  if (url->nil()) co_return std::nullopt;
  auto text = url->text();
  if (!text) co_return fail(wrap(fleetUnexpected(*url), what));
  co_return std::string(*text);
}

}  // namespace harlune::relay
