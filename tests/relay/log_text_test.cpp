// Agent text on its way to the relay's log: cut to size on a UTF-8
// boundary, escaped, and limited in rate per connection.
#include <gmock/gmock.h>

#include "relay/log_text.hpp"

namespace harlune::relay {
namespace {

using ::testing::HasSubstr;

TEST(AgentText, IsCutOnACharacterBoundaryAndEscaped) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string name;
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short text stays", "box-1", 200, "box-1"},
      {"exactly the limit stays", std::string(10, 'a'), 10, std::string(10, 'a')},
      {"one byte more is cut", std::string(11, 'a'), 10, std::string(10, 'a') + "... [cut, 11 bytes in all]"},
      {"controls are escaped", "a\x1b[2Jb\nc", 200, "a\\x1b[2Jb\\x0ac"},
      {"a cut inside a character keeps it whole or drops it", "ab" + euro + "cd", 4, "ab... [cut, 7 bytes in all]"},
      {"a cut right after a character keeps it", "ab" + euro + "cd", 5, "ab" + euro + "... [cut, 7 bytes in all]"},
      {"stray continuation bytes are cut where they are", std::string(8, '\x80'), 6,
       "\\x80\\x80\\x80\\x80\\x80\\x80... [cut, 8 bytes in all]"},
      {"escaping happens after the cut", std::string(5, '\x01'), 2, "\\x01\\x01... [cut, 5 bytes in all]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AgentText(c.text, c.max), c.want);
  }
  // The default bound: a megabyte of text becomes a line.
  std::string huge(1 << 20, 'x');
  std::string shown = AgentText(huge);
  EXPECT_LT(shown.size(), 300u);
  EXPECT_THAT(shown, HasSubstr("[cut, 1048576 bytes in all]"));
}

TEST(WarningLimit, WritesAFewPerWindowThenOneNoteThenNothing) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  WarningLimit limit([&] { return now; }, 3, std::chrono::minutes(1));
  std::vector<std::optional<std::string>> lines;
  for (int i = 0; i < 6; ++i) lines.push_back(limit.Line("agent box: ", "w" + std::to_string(i)));
  EXPECT_EQ(lines[0], "agent box: w0");
  EXPECT_EQ(lines[2], "agent box: w2");
  EXPECT_EQ(lines[3], "agent box: further warnings suppressed");
  EXPECT_FALSE(lines[4]);
  EXPECT_FALSE(lines[5]);

  // Still the same window a moment before its end.
  now += std::chrono::seconds(59);
  EXPECT_FALSE(limit.Line("agent box: ", "w6"));
  // The next window starts with a count of what was left out (w3 to w6).
  now += std::chrono::seconds(1);
  EXPECT_EQ(limit.Line("agent box: ", "w7"), "agent box: w7 (4 earlier warning(s) suppressed)");
  EXPECT_EQ(limit.Line("agent box: ", "w8"), "agent box: w8");
  EXPECT_EQ(limit.Line("agent box: ", "w9"), "agent box: w9");
  EXPECT_EQ(limit.Line("agent box: ", "w10"), "agent box: further warnings suppressed");

  // However long the pause, the next line reports what the last window
  // left out; a window without drops reports nothing.
  now += std::chrono::minutes(5);
  EXPECT_EQ(limit.Line("agent box: ", "w11"), "agent box: w11 (1 earlier warning(s) suppressed)");
  now += std::chrono::minutes(5);
  EXPECT_EQ(limit.Line("agent box: ", "w12"), "agent box: w12");
}

TEST(WarningLimit, DefaultsToFiveAMinute) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  WarningLimit limit([&] { return now; });
  int written = 0;
  for (int i = 0; i < 100; ++i) written += limit.Line("", "w") == "w" ? 1 : 0;
  EXPECT_EQ(written, 5);
  now += std::chrono::minutes(1);
  EXPECT_TRUE(limit.Line("", "w"));
}

}  // namespace
}  // namespace harlune::relay
