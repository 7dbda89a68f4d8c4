/*
 * Checks reading, directory creation and file replacement against a real temporary directory,
 * looking at contents, modes and error texts. Messages name the step that failed and its path, so
 * the tests also pin down where an operation stops. The replacement cases list the directory
 * afterwards, because neither success nor failure may leave a temporary file behind.
 */
#include "base/files.hpp"

#include "base/sys_error.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harlune::files {
namespace {

using test::TempDir;

TEST(ReadFile, ReadsWholeFileAndNamesFailures) {
  TempDir tmp;
  std::string big(100000, 'x');
  tmp.write("big", big);
  auto got = read_file(tmp.file("big"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, big);

  auto missing = read_file(tmp.file("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + tmp.file("none") + ": no such file or directory");
  EXPECT_TRUE(is_not_exist(missing.error()));

  // Below a regular file: also "not there".
  auto below = read_file(tmp.file("big/config.json"));
  ASSERT_FALSE(below.has_value());
  // The system reports ENOTDIR here rather than ENOENT, so is_not_exist has to accept both.
  EXPECT_TRUE(is_not_exist(below.error())) << below.error().message();

  auto dir = read_file(tmp.path());
  ASSERT_FALSE(dir.has_value());
  // A directory can be opened read-only, so the failure is reported under read, not open.
  EXPECT_EQ(dir.error().message(), "read " + tmp.path() + ": is a directory");
  EXPECT_FALSE(is_not_exist(dir.error()));

  auto tooBig = read_file(tmp.file("big"), 1000);
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_EQ(tooBig.error().message(), "read " + tmp.file("big") + ": file too large");
}

TEST(ReadFile, LimitAppliesToFilesOfUnknownSize) {
  // /dev/zero never ends: the limit must stop the read.
  auto got = read_file("/dev/zero", 1 << 16);
  // The device has no size to compare with the limit of 65536 bytes, so the limit must be applied
  // to the bytes as they arrive.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read /dev/zero: file too large");
}

TEST(MakeDirs, CreatesParentsWithModeAndLeavesExistingAlone) {
  TempDir tmp;
  std::string deep = tmp.file("a/b/c");
  ASSERT_FALSE(make_dirs(deep, 0700));
  EXPECT_EQ(test::file_mode(tmp.file("a")), 0700u);
  EXPECT_EQ(test::file_mode(deep), 0700u);

  ASSERT_EQ(::chmod(tmp.file("a").c_str(), 0755), 0);
  ASSERT_FALSE(make_dirs(deep, 0700));
  EXPECT_EQ(test::file_mode(tmp.file("a")), 0755u) << "existing directories keep their mode";

  tmp.write("file", "x");
  Error err = make_dirs(tmp.file("file/sub"), 0700);
  // The path named is the component that is a regular file, not the full path asked for.
  EXPECT_EQ(err.message(), "mkdir " + tmp.file("file") + ": not a directory");
  EXPECT_TRUE(has_errno(err, ENOTDIR));
}

TEST(ReplaceFile, WritesContentWithModeAndLeavesNoTemp) {
  TempDir tmp;
  std::string target = tmp.file("config.json");
  ASSERT_FALSE(replace_file(target, "first", 0600, ".config-"));
  EXPECT_EQ(tmp.read("config.json"), "first");
  EXPECT_EQ(test::file_mode(target), 0600u);

  // Moves the mode away from 0600, so a replacement that kept the old file's mode would be noticed
  // below.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_FALSE(replace_file(target, "second", 0600, ".config-"));
  EXPECT_EQ(tmp.read("config.json"), "second");
  EXPECT_EQ(test::file_mode(target), 0600u) << "the new file carries the requested mode";
  EXPECT_EQ(tmp.list(), std::vector<std::string>{"config.json"});
}

TEST(ReplaceFile, FailuresKeepOldFileAndRemoveTemp) {
  TempDir tmp;
  // Renaming a file over a non-empty directory fails after the temporary
  // file was written: the temp must go, the directory must stay.
  tmp.write("target/keep", "old");
  Error err = replace_file(tmp.file("target"), "new", 0600, ".config-");
  ASSERT_TRUE(err);
  // The rest of the temporary name cannot be predicted, so only the start and the end of the
  // message are checked.
  EXPECT_TRUE(err.message().starts_with("rename " + tmp.path() + "/.config-")) << err.message();
  EXPECT_TRUE(err.message().ends_with(" " + tmp.file("target") + ": is a directory")) << err.message();
  EXPECT_EQ(tmp.list(), std::vector<std::string>{"target"});
  EXPECT_EQ(tmp.read("target/keep"), "old");

  // A directory that is not there (or not a directory) fails at the temp file.
  tmp.write("plain", "old");
  err = replace_file(tmp.file("plain/config.json"), "new", 0600, ".config-");
  EXPECT_EQ(err.message(), "createtemp " + tmp.file("plain/.config-*") + ": not a directory");
  EXPECT_EQ(tmp.read("plain"), "old");
}

TEST(ReplaceFile, WriteFailureRemovesTemp) {
  // A file system that is full reports ENOSPC on write; /dev/full is not a
  // directory, so use the size limit of a child process instead.
  TempDir tmp;
  tmp.write("config.json", "old");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // A resource limit applies to the whole process, so the write runs in a child and the test
  // runner keeps its own limit.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit drops, to 16 bytes. The 1000-byte content cannot fit, and with SIGXFSZ
    // ignored the write fails with EFBIG instead of the signal ending the child.
    struct rlimit small {16, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The child answers through its exit status, 0 for the expected error. Leaving by _exit runs
    // no destructors, so its copy of tmp is not torn down while the parent still needs the
    // directory.
    Error err = replace_file(tmp.file("config.json"), std::string(1000, 'x'), 0600, ".config-");
    ::_exit(err && has_errno(err, EFBIG) && err.message().starts_with("write ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An exit code exists only after a normal exit, so this comes before WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should fail with EFBIG";
  EXPECT_EQ(tmp.read("config.json"), "old");
  EXPECT_EQ(tmp.list(), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace harlune::files
