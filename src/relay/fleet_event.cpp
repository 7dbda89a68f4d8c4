// The fleet's events as compact JSON objects:
//   {"type":"changed","agent":"a1","node":"n1","target":"e/prod"}
//   {"type":"close","agent":"a1","node":"n1","code":4409,"reason":"..."}
// The Lua scripts of fleet_scripts.hpp publish the same members through
// cjson, in whatever order and with empty strings written out, so the reader
// takes members in any order and reads empty ones as absent.
#include <cstdint>
#include <limits>

#include "base/json.hpp"
#include "relay/fleet_store.hpp"

namespace harlune::relay {

namespace {

namespace bj = boost::json;

struct FleetTypeName {
  FleetEvent::Type Kind;
  std::string_view Name;
};
constexpr FleetTypeName kFleetTypeNames[] = {
    {FleetEvent::Type::Changed, "changed"},
    {FleetEvent::Type::Gone, "gone"},
    {FleetEvent::Type::Close, "close"},
    {FleetEvent::Type::NodeGone, "node_gone"},
};

std::string_view fleetTypeName(FleetEvent::Type kind) {
  for (const auto& t : kFleetTypeNames) {
    if (t.Kind == kind) return t.Name;
  }
  return "changed";
}

// Reads an optional string member into `out`; false when it is there and
// not a string.
bool fleetString(const bj::object& o, std::string_view name, std::string& out) {
  const bj::value* v = json::find(o, name, false);
  if (!v) return true;
  const bj::string* s = v->if_string();
  if (!s) return false;
  out.assign(s->data(), s->size());
  return true;
}

}  // namespace

std::string EncodeFleetEvent(const FleetEvent& e) {
  bj::object o;
  o.emplace("type", fleetTypeName(e.Kind));
  if (!e.AgentID.empty()) o.emplace("agent", e.AgentID);
  if (!e.NodeID.empty()) o.emplace("node", e.NodeID);
  if (!e.Target.empty()) o.emplace("target", e.Target);
  if (e.Kind == FleetEvent::Type::Close) {
    o.emplace("code", e.Code);
    if (!e.Reason.empty()) o.emplace("reason", e.Reason);
  }
  return json::write(o);
}

std::optional<FleetEvent> DecodeFleetEvent(std::string_view payload) {
  auto parsed = json::parse(payload);
  if (!parsed) return std::nullopt;
  const bj::object* o = parsed->if_object();
  if (!o) return std::nullopt;

  const bj::value* type = json::find(*o, "type", false);
  if (!type || !type->is_string()) return std::nullopt;
  FleetEvent e;
  bool known = false;
  for (const auto& t : kFleetTypeNames) {
    if (t.Name == std::string_view(type->get_string())) {
      e.Kind = t.Kind;
      known = true;
    }
  }
  if (!known) return std::nullopt;

  if (!fleetString(*o, "agent", e.AgentID) || !fleetString(*o, "node", e.NodeID) ||
      !fleetString(*o, "target", e.Target) || !fleetString(*o, "reason", e.Reason)) {
    return std::nullopt;
  }
  if (const bj::value* code = json::find(*o, "code", false)) {
    // Lua numbers are doubles; a whole one converts exactly.
    bj::error_code ec;
    auto n = code->to_number<std::int64_t>(ec);
    if (ec || n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return std::nullopt;
    e.Code = static_cast<int>(n);
  }

  // What each event cannot do without: whom it is about, and for a Close
  // and a NodeGone, which node.
  const bool needsAgent = e.Kind != FleetEvent::Type::NodeGone;
  const bool needsNode = e.Kind == FleetEvent::Type::Close || e.Kind == FleetEvent::Type::NodeGone;
  if ((needsAgent && e.AgentID.empty()) || (needsNode && e.NodeID.empty())) return std::nullopt;
  return e;
}

}  // namespace harlune::relay
