/*
 * Checks the translation between the server's JSON and the endpoint types in both directions, plus
 * the extraction of a readable message from an error body. Decoding is lenient about missing,
 * null, unknown and differently cased members but strict about wrong types, and the tests pin down
 * both sides. Encoding is compared as exact text, so member order and the omission of empty
 * members are part of what is checked. The functions are called directly on strings, with no
 * server.
 */
#include "endpoints/json.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace harlune::endpoints {
namespace {

TEST(DecodeList, ReadsTheServersListing) {
  auto list = DecodeList(R"({
    "endpoints": [
      {"id": "e1", "slug": "main", "name": "Main", "description": "d", "isDefault": true,
       "url": "https://main.example", "machines": {"online": 1, "total": 2}, "extra": [1, 2]},
      {"ID": "e2", "Slug": "off", "enabled": false},
      {"id": "e3", "slug": "nulls", "enabled": null, "machines": null},
      null
    ],
    "limits": {"plan": "team", "maxEndpoints": 5, "used": 2, "canCreate": true},
    "unknown": {"nested": true}
  })");
  ASSERT_TRUE(list) << list.error().message();
  // The null element is not skipped: it becomes an endpoint with default values, so the positions
  // match those in the server's array.
  ASSERT_EQ(list->Endpoints.size(), 4u);
  const Endpoint& main = list->Endpoints[0];
  EXPECT_EQ(main.ID, "e1");
  EXPECT_EQ(main.Slug, "main");
  EXPECT_EQ(main.Name, "Main");
  EXPECT_EQ(main.Description, "d");
  EXPECT_TRUE(main.Enabled);  // absent means enabled
  EXPECT_TRUE(main.IsDefault);
  EXPECT_EQ(main.URL, "https://main.example");
  EXPECT_EQ(main.Machines, (Machines{1, 2}));
  EXPECT_EQ(list->Endpoints[1].Slug, "off");  // keys match ignoring letter case
  EXPECT_FALSE(list->Endpoints[1].Enabled);
  EXPECT_TRUE(list->Endpoints[2].Enabled);  // null counts as absent
  EXPECT_TRUE(list->Endpoints[3].Enabled);
  EXPECT_EQ(list->Limits, (Limits{"team", 5, 2, true}));
}

TEST(DecodeList, EmptyForms) {
  // A missing list, a null list and an empty list all decode to the same value as a List nobody
  // has filled in.
  for (const char* body : {"{}", "null", R"({"endpoints": null, "limits": null})", R"({"endpoints": []})"}) {
    auto list = DecodeList(body);
    ASSERT_TRUE(list) << body;
    EXPECT_EQ(*list, List{}) << body;
  }
}

TEST(DecodeList, RejectsWhatIsNotAListing) {
  struct Case {
    std::string body;
    // Left empty where the wording is the JSON reader's own: searching for an empty string
    // succeeds at position 0, so such a case checks just that there is some message.
    std::string wantInError;
  } cases[] = {
      {"<html>502</html>", ""},
      {"", ""},
      {"[]", "want object"},
      {R"({"endpoints": {}})", "member \"endpoints\": want array, got object"},
      {R"({"endpoints": [7]})", "endpoint 0: member \"endpoint\": want object, got number"},
      {R"({"endpoints": [{"enabled": "yes"}]})", "member \"enabled\": want boolean, got string"},
      {R"({"endpoints": [{"machines": {"online": 1.5}}]})", "member \"online\": want integer, got number"},
      {R"({"endpoints": [{"slug": 3}]})", "member \"slug\": want string, got number"},
      {R"({"limits": {"used": 18446744073709551615}})", "member \"used\": want integer"},
      {R"({"endpoints": [)", ""},
      {std::string(100, '[') + std::string(100, ']'), ""},  // nesting beyond the reader's depth limit
  };
  // Two of the number cases are valid JSON and still refused: 1.5 is not an integer, and
  // 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer.
  for (const Case& c : cases) {
    auto list = DecodeList(c.body);
    ASSERT_FALSE(list) << c.body;
    EXPECT_NE(list.error().message(), "") << c.body;
    EXPECT_NE(list.error().message().find(c.wantInError), std::string::npos) << list.error().message();
  }
}

TEST(Encode, PrintedForms) {
  Endpoint e;
  e.ID = "e1";
  e.Slug = "main";
  e.Name = "Main <1>";
  e.IsDefault = true;
  e.URL = "https://main.example";
  e.Machines = {3, 4};
  // In a raw string the backslashes are literal, so the writer is expected to put out < and > as
  // six-character escapes. The empty description is left out entirely.
  EXPECT_EQ(json::write(EncodeEndpoint(e)),
            R"({"id":"e1","slug":"main","name":"Main \u003c1\u003e","enabled":true,"isDefault":true,)"
            R"("url":"https://main.example","machines":{"online":3,"total":4}})");
  e.Description = "team box";
  e.Enabled = false;
  // Once set, the description appears between name and enabled. A false flag is printed, not
  // dropped.
  EXPECT_EQ(json::write(EncodeEndpoint(e)),
            R"({"id":"e1","slug":"main","name":"Main \u003c1\u003e","description":"team box","enabled":false,)"
            R"("isDefault":true,"url":"https://main.example","machines":{"online":3,"total":4}})");

  // An empty plan is omitted, while zero counts and false stay visible.
  EXPECT_EQ(json::write(EncodeLimits(Limits{})), R"({"maxEndpoints":0,"used":0,"canCreate":false})");
  EXPECT_EQ(json::write(EncodeLimits(Limits{"pro", 10, 2, true})),
            R"({"plan":"pro","maxEndpoints":10,"used":2,"canCreate":true})");
}

TEST(ErrMessage, Cases) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"error": {"message": "slug taken", "code": "conflict"}})", "slug taken"},
      {R"({"ERROR": {"Message": "case"}})", "case"},
      {R"({"error": {"message": ""}})", R"({"error": {"message": ""}})"},
      {R"({"error": "plain"})", R"({"error": "plain"})"},
      {"  \n  upstream down \t\n", "upstream down"},
      {"", "no details"},
      {" \r\n ", "no details"},
      {std::string(300, 'x'), std::string(200, 'x')},
  };
  // A non-empty error.message wins. Otherwise the trimmed body itself is used, cut to 200
  // characters, so 300 letters become 200; if trimming leaves nothing, the text is "no details".
  for (const Case& c : cases) EXPECT_EQ(errMessage(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace harlune::endpoints
