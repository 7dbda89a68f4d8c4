/*
 * Checks the JSON writer, parser and lookup helpers built on boost::json values. Writing is
 * compared byte for byte, covering escapes, indentation and number forms. Parsing is checked for
 * exact doubles and for errors on malformed text, and several cases feed written text back into
 * the parser to show that values survive.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace harlune {
namespace {

namespace bj = boost::json;

TEST(Json, WriteEscapesHtmlAndControlCharacters) {
  // The last three bytes are U+2028 in UTF-8. It is written as an escape, as are <, > and &, while
  // the quote takes a plain backslash.
  bj::value v = {{"k", "<a href=\"x\">&\n\t\x01\xe2\x80\xa8"}};
  EXPECT_EQ(json::write(v), R"({"k":"\u003ca href=\"x\"\u003e\u0026\n\t\u0001\u2028"})");
}

TEST(Json, WriteReplacesInvalidUtf8AndKeepsValidMultibyte) {
  // The two bytes of é are valid and pass through raw. The lone 0xff is not, and becomes an
  // escaped replacement character.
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
  // A whole double loses its fraction, so 12.0 is written as 12. The largest 64-bit unsigned value
  // has to keep all its digits, which a trip through double would lose.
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

// Numbers with a fraction or an exponent are read as the nearest double, so
// what is read, written and read again stays the same number.
TEST(Json, NumbersReadExactlyAndSurviveARoundTrip) {
  // The 30-digit integer does not fit in 64 bits, so it is read as a double. A zero with a huge
  // exponent stays zero and does not overflow.
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"7e190", 7e190},
      {"7.0000000000000005e+190", 7.0000000000000005e+190},
      {"0.1", 0.1},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"4.9e-324", 4.9e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"0e399", 0.0},
  };
  for (const auto& c : cases) {
    auto once = json::parse(c.text);
    ASSERT_TRUE(once) << c.text;
    // get_double does not check the kind, so this has to hold before it is called.
    ASSERT_TRUE(once->is_double()) << c.text;
    EXPECT_EQ(once->get_double(), c.want) << c.text;
    auto again = json::parse(json::write(*once));
    ASSERT_TRUE(again) << json::write(*once);
    // A whole double may be written without a fraction and come back as an integer kind, so the
    // value is converted to double here and not fetched as one.
    EXPECT_EQ(again->to_number<double>(), once->get_double()) << c.text << " -> " << json::write(*once);
  }
  // Beyond the range of a double: an infinity, written as null.
  auto huge = json::parse("[1e999,-1e999]");
  ASSERT_TRUE(huge);
  EXPECT_TRUE(std::isinf(huge->as_array()[0].as_double()));
  EXPECT_EQ(json::write(*huge), "[null,null]");
  // Integers and the rest of a document come through as before.
  auto doc = json::parse(R"({"a":[1,-2,18446744073709551615,1.5e3],"b":"x","c":null,"d":true})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::write(*doc), R"({"a":[1,-2,18446744073709551615,1500],"b":"x","c":null,"d":true})");
}

TEST(Json, FindPrefersExactThenIgnoresCase) {
  auto parsed = json::parse(R"({"Token":"upper","token":"exact","MachineID":"m"})");
  ASSERT_TRUE(parsed);
  const auto& o = parsed->as_object();
  // "Token" comes first in the object, yet the exact spelling wins. Ignoring case is only the
  // fallback, and passing false turns it off.
  EXPECT_EQ(json::find(o, "token")->as_string(), "exact");
  EXPECT_EQ(json::find(o, "machineId")->as_string(), "m");
  EXPECT_EQ(json::find(o, "machineId", false), nullptr);
  EXPECT_EQ(json::find(o, "missing"), nullptr);
}

TEST(Json, ParseReportsErrors) {
  // In turn: a cut-off object, empty text, a second value, trailing text, a trailing comma and a
  // leading zero.
  for (const char* text : {"{\"a\":", "", "1 2", "{} x", "[1,]", "01"}) {
    auto bad = json::parse(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_FALSE(bad.error().message().empty()) << text;
  }
}

TEST(Json, SortedKeysOrdersByBytes) {
  bj::object o;
  o["ts"] = 1;
  o["event"] = "x";
  o["Zed"] = 2;
  // Upper case sorts ahead of lower case because 'Z' is 0x5A and 'e' is 0x65.
  EXPECT_EQ(json::write(json::sorted_keys(o)), R"({"Zed":2,"event":"x","ts":1})");
}

}  // namespace
}  // namespace harlune
