#include "endpoints/pick.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace harlune::endpoints {
namespace {

std::vector<Endpoint> candidates() {
  Endpoint a;
  a.Slug = "team-a";
  a.Name = "Team A";
  a.Machines = {.Online = 1, .Total = 2};
  Endpoint b;
  b.Slug = "team-b";
  b.Name = "Team B";
  b.Machines = {.Online = 0, .Total = 3};
  Endpoint numeric;
  numeric.Slug = "02";
  numeric.Name = "Zero two";
  return {a, b, numeric};
}

constexpr const char* kMenu =
    "Choose an endpoint to serve:\n"
    "  1) Team A  (team-a)  1/2 machines online\n"
    "  2) Team B  (team-b)  0/3 machines online\n"
    "  3) Zero two  (02)  0/0 machines online\n";
constexpr const char* kPrompt = "Number or slug [1-3]: ";
constexpr const char* kInvalid = "Not a valid choice.\n";

TEST(Pick, Answers) {
  struct Case {
    std::string input;
    std::string wantSlug;    // empty: an error
    std::string wantError;
    std::string wantAfterMenu;  // what follows the menu on the output
  } cases[] = {
      {"2\n", "team-b", "", std::string(kPrompt)},
      {"  TEAM-A \r\n", "team-a", "", std::string(kPrompt)},
      {"02\n", "02", "", std::string(kPrompt)},  // a leading zero makes it a slug
      {"+2\n2x\n1\n", "team-a", "", std::string(kPrompt) + kInvalid + kPrompt + kInvalid + kPrompt},
      {"0\n4\n2", "team-b", "", std::string(kPrompt) + kInvalid + kPrompt + kInvalid + kPrompt},  // answer at end of input
      {"\n \n\r\n1\n", "", "no valid endpoint chosen", std::string(kPrompt) + kPrompt + kPrompt},  // empty answers count
      {"x\ny\nz\n", "", "no valid endpoint chosen",
       std::string(kPrompt) + kInvalid + kPrompt + kInvalid + kPrompt + kInvalid},
      {"", "", "no endpoint chosen", std::string(kPrompt)},
      {"nope", "", "no endpoint chosen", std::string(kPrompt) + kInvalid},
      {"9999999999999999999999\n3\n", "02", "", std::string(kPrompt) + kInvalid + kPrompt},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    auto got = Pick(in, out, candidates());
    std::string label = ::testing::PrintToString(c.input);
    if (c.wantSlug.empty()) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message(), c.wantError) << label;
    } else {
      ASSERT_TRUE(got) << label << ": " << got.error().message();
      EXPECT_EQ(got->Slug, c.wantSlug) << label;
    }
    EXPECT_EQ(out.str(), std::string(kMenu) + c.wantAfterMenu) << label;
  }
}

TEST(Pick, LeavesWhatFollowsTheAnswerUnread) {
  std::istringstream in("1\nnext reader's line\n");
  std::ostringstream out;
  auto got = Pick(in, out, candidates());
  ASSERT_TRUE(got);
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "next reader's line");
}

}  // namespace
}  // namespace harlune::endpoints
