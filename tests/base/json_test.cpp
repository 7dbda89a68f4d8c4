#include "base/json.hpp"

#include <gtest/gtest.h>

namespace harlune {
namespace {

namespace bj = boost::json;

TEST(Json, WriteEscapesHtmlAndControlCharacters) {
  bj::value v = {{"k", "<a href=\"x\">&\n\t\x01\xe2\x80\xa8"}};
  EXPECT_EQ(json::write(v), R"({"k":"\u003ca href=\"x\"\u003e\u0026\n\t\u0001\u2028"})");
}

TEST(Json, WriteReplacesInvalidUtf8AndKeepsValidMultibyte) {
  bj::value v = bj::string("caf\xc3\xa9 \xff");
  EXPECT_EQ(json::write(v), "\"caf\xc3\xa9 \\ufffd\"");
}

TEST(Json, WriteIndentedKeepsEmptyContainersCompact) {
  bj::object o;
  o["token"] = "t";
  o["providers"] = bj::array{"a", "b"};
  o["empty"] = bj::array{};
  o["none"] = bj::object{};
  EXPECT_EQ(json::write(o, {.indent = 2}),
            "{\n  \"token\": \"t\",\n  \"providers\": [\n    \"a\",\n    \"b\"\n  ],\n  \"empty\": [],\n  \"none\": {}\n}");
  EXPECT_EQ(json::write(bj::object{}, {.indent = 2}), "{}");
}

TEST(Json, NumbersUseShortestForms) {
  struct Case {
    bj::value in;
    const char* out;
  } cases[] = {
      {bj::value(0.1), "0.1"},        {bj::value(12.0), "12"},       {bj::value(-2.5), "-2.5"},
      {bj::value(1e21), "1e+21"},     {bj::value(1e-7), "1e-7"},     {bj::value(std::int64_t{-42}), "-42"},
      {bj::value(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(c.in), c.out);
}

TEST(Json, FindPrefersExactThenIgnoresCase) {
  auto parsed = json::parse(R"({"Token":"upper","token":"exact","MachineID":"m"})");
  ASSERT_TRUE(parsed);
  const auto& o = parsed->as_object();
  EXPECT_EQ(json::find(o, "token")->as_string(), "exact");
  EXPECT_EQ(json::find(o, "machineId")->as_string(), "m");
  EXPECT_EQ(json::find(o, "machineId", false), nullptr);
  EXPECT_EQ(json::find(o, "missing"), nullptr);
}

TEST(Json, ParseReportsErrors) {
  auto bad = json::parse("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message().empty());
}

TEST(Json, SortedKeysOrdersByBytes) {
  bj::object o;
  o["ts"] = 1;
  o["event"] = "x";
  o["Zed"] = 2;
  EXPECT_EQ(json::write(json::sorted_keys(o)), R"({"Zed":2,"event":"x","ts":1})");
}

}  // namespace
}  // namespace harlune
