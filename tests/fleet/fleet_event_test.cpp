// The fleet's events as JSON: what this program writes reads back the same,
// what the Lua scripts write through cjson (other member order, escaped
// slashes, empty strings written out) reads as the same event, and anything
// else reads as nothing instead of half an event.
#include <gmock/gmock.h>

#include "relay/fleet_store.hpp"

namespace harlune::relay {
namespace {

using Type = FleetEvent::Type;

void expectSameEvent(const FleetEvent& got, const FleetEvent& want) {
  EXPECT_EQ(got.Kind, want.Kind);
  EXPECT_EQ(got.AgentID, want.AgentID);
  EXPECT_EQ(got.NodeID, want.NodeID);
  EXPECT_EQ(got.Target, want.Target);
  EXPECT_EQ(got.Code, want.Code);
  EXPECT_EQ(got.Reason, want.Reason);
}

TEST(FleetEventCodec, EveryKindReadsBackAsWritten) {
  const FleetEvent events[] = {
      {.Kind = Type::Changed, .AgentID = "a-1", .NodeID = "node-a", .Target = "e/prod"},
      {.Kind = Type::Gone, .AgentID = "a-2", .NodeID = "node-b", .Target = "a/sess<&>\"1\""},
      {.Kind = Type::Close, .AgentID = "a-3", .NodeID = "node-c", .Code = 4409, .Reason = "replaced, \u00e9t\u00e9"},
      {.Kind = Type::Close, .AgentID = "a-4", .NodeID = "node-d", .Code = 1000},
      {.Kind = Type::NodeGone, .NodeID = "node-e"},
  };
  for (const auto& e : events) {
    std::string text = EncodeFleetEvent(e);
    SCOPED_TRACE(text);
    auto back = DecodeFleetEvent(text);
    ASSERT_TRUE(back);
    expectSameEvent(*back, e);
  }
}

TEST(FleetEventCodec, WritesCompactObjects) {
  EXPECT_EQ(EncodeFleetEvent({.Kind = Type::Changed, .AgentID = "a1", .NodeID = "n1", .Target = "e/p"}),
            R"({"type":"changed","agent":"a1","node":"n1","target":"e/p"})");
  EXPECT_EQ(EncodeFleetEvent({.Kind = Type::Close, .AgentID = "a1", .NodeID = "n1", .Code = 4409, .Reason = "r"}),
            R"({"type":"close","agent":"a1","node":"n1","code":4409,"reason":"r"})");
  EXPECT_EQ(EncodeFleetEvent({.Kind = Type::NodeGone, .NodeID = "n1"}), R"({"type":"node_gone","node":"n1"})");
}

TEST(FleetEventCodec, ReadsWhatTheScriptsPublish) {
  struct Case {
    std::string_view payload;
    FleetEvent want;
  };
  // As Redis's cjson writes them: members in hash order, "/" escaped,
  // numbers from Lua doubles.
  const Case cases[] = {
      {R"({"target":"e\/p","type":"changed","node":"n7","agent":"a9"})",
       {.Kind = Type::Changed, .AgentID = "a9", .NodeID = "n7", .Target = "e/p"}},
      {R"({"type":"close","code":4409,"agent":"a3","node":"n2","reason":"replaced by a newer connection"})",
       {.Kind = Type::Close, .AgentID = "a3", .NodeID = "n2", .Code = 4409, .Reason = "replaced by a newer connection"}},
      {R"({"node":"n2","agent":"a3","type":"gone","target":""})", {.Kind = Type::Gone, .AgentID = "a3", .NodeID = "n2"}},
      {R"({"type":"close","code":4409.0,"agent":"a3","node":"n2","reason":""})",
       {.Kind = Type::Close, .AgentID = "a3", .NodeID = "n2", .Code = 4409}},
      {R"({"type":"changed","agent":"a1","node":"n1","extra":{"later":true}})",
       {.Kind = Type::Changed, .AgentID = "a1", .NodeID = "n1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto got = DecodeFleetEvent(c.payload);
    ASSERT_TRUE(got);
    expectSameEvent(*got, c.want);
  }
}

TEST(FleetEventCodec, MalformedPayloadsReadAsNothing) {
  const std::string_view payloads[] = {
      "",
      "changed",
      "null",
      "[]",
      R"("changed")",
      "{}",
      R"({"type":"changed","agent":"a1")",                   // cut short
      R"({"type":"changed","agent":"a1"}x)",                 // trailing bytes
      R"({"type":"exploded","agent":"a1","node":"n1"})",     // unknown type
      R"({"type":"Changed","agent":"a1","node":"n1"})",      // types are lower case
      R"({"type":1,"agent":"a1"})",                          // type not a string
      R"({"agent":"a1","node":"n1"})",                       // no type
      R"({"type":"changed","node":"n1"})",                   // whom is it about?
      R"({"type":"gone","agent":"","node":"n1"})",           // empty agent
      R"({"type":"close","agent":"a1","code":4409})",        // which node closes it?
      R"({"type":"node_gone"})",                             // which node left?
      R"({"type":"changed","agent":7,"node":"n1"})",         // agent not a string
      R"({"type":"changed","agent":"a1","node":["n1"]})",    // node not a string
      R"({"type":"changed","agent":"a1","target":null})",    // target not a string
      R"({"type":"close","agent":"a1","node":"n1","code":"4409"})",
      R"({"type":"close","agent":"a1","node":"n1","code":4409.5})",
      R"({"type":"close","agent":"a1","node":"n1","code":1e12})",
      R"({"type":"close","agent":"a1","node":"n1","code":4409,"reason":false})",
  };
  for (auto p : payloads) {
    EXPECT_FALSE(DecodeFleetEvent(p)) << p;
  }
}

}  // namespace
}  // namespace harlune::relay
