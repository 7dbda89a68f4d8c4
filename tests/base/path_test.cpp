/*
 * Checks the lexical path helpers clean, join and dir on fixed strings, without touching the file
 * system.
 */
#include "base/path.hpp"

#include <gtest/gtest.h>

namespace harlune::path {
namespace {

TEST(Path, CleanFollowsGoRules) {
  // Leading ".." parts survive in a relative path but vanish at the root: "/../a" gives "/a".
  // "..a" is an ordinary name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},          {"/", "/"},           {"//a//b//", "/a/b"}, {"a/./b/.", "a/b"},
      {"a/../b", "b"},    {"a/b/../../..", ".."}, {"/../a", "/a"},    {"../../a/..", "../.."},
      {"./", "."},        {"a/..", "."},        {"/a/b/c/../../d", "/a/d"}, {"..a/b", "..a/b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(clean(in), want) << in;
}

TEST(Path, JoinSkipsEmptyPartsAndCleans) {
  EXPECT_EQ(join({"/home/u/", ".config", "harlune"}), "/home/u/.config/harlune");
  EXPECT_EQ(join({"", "x", ""}), "x");
  // Nothing but empty parts gives an empty string, whereas clean("") gives ".".
  EXPECT_EQ(join({"", ""}), "");
  EXPECT_EQ(join({"cfg/", "/config.json"}), "cfg/config.json");
  EXPECT_EQ(join({".", ".config"}), ".config");
}

TEST(Path, DirDropsLastElement) {
  EXPECT_EQ(dir("/a/b/config.json"), "/a/b");
  EXPECT_EQ(dir("config.json"), ".");
  EXPECT_EQ(dir("/config.json"), "/");
  EXPECT_EQ(dir("a//b/"), "a/b");
}

}  // namespace
}  // namespace harlune::path
