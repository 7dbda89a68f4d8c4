/*
 * Checks how look_path resolves a command name against a PATH supplied by a lookup function, so
 * the real environment is not consulted. Temporary directories hold candidates that must be
 * skipped and ones that must be found.
 */
#include "base/look_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace harlune {
namespace {

TEST(LookPath, SearchesAbsolutePathEntriesInOrder) {
  test::TempDir dir;
  // An ASSERT inside this lambda returns from the lambda only, so a failed chmod is reported but
  // the test goes on.
  auto exe = [&](const std::string& rel, unsigned mode) {
    dir.write(rel, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(dir.file(rel).c_str(), mode), 0);
  };
  exe("a/tool", 0644);  // not executable: skipped
  exe("b/tool", 0755);
  exe("c/tool", 0755);
  dir.write("d/tool/.keep", "");  // a directory of that name: skipped
  exe("rel/other", 0755);

  // The entries are a missing directory, an empty one, a and d with unusable candidates, then b.
  // The slash after b must not be doubled in the result, and c is not chosen because b comes
  // first.
  std::string path = dir.file("missing") + "::" + dir.file("a") + ":" + dir.file("d") + ":" + dir.file("b") + "/:" +
                     dir.file("c");
  EnvLookup env = [&](std::string_view name) { return name == "PATH" ? path : std::string(); };

  auto found = look_path("tool", env);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, dir.file("b") + "/tool");

  auto missing = look_path("nvidia-smi", env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"nvidia-smi\": executable file not found in $PATH");

  // Names with a slash are taken as paths.
  auto direct = look_path(dir.file("c/tool"), env);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, dir.file("c/tool"));
  EXPECT_FALSE(look_path(dir.file("a/tool"), env));
}

TEST(LookPath, NeverSearchesRelativeEntries) {
  test::TempDir dir;
  dir.write("bin/tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(dir.file("bin/tool").c_str(), 0755), 0);
  // From inside the directory, "bin/tool" would resolve against the
  // current directory if relative entries were searched.
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // The checks inside are EXPECTs, so the loop runs through and the working directory, which the
  // whole process shares, is restored afterwards.
  for (const char* path : {"bin", "./bin", "", ":"}) {
    EnvLookup env = [&](std::string_view) { return std::string(path); };
    EXPECT_FALSE(look_path("tool", env)) << "PATH=" << path;
  }
  EXPECT_EQ(::chdir(cwd), 0);
  std::free(cwd);
  EXPECT_FALSE(look_path("", [](std::string_view) { return std::string("/bin"); }));
}

}  // namespace
}  // namespace harlune
