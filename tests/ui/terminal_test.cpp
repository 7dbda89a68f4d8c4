/*
 * Checks how the UI decides whether a descriptor counts as a terminal and whether to use colour.
 * /dev/null stands in for a terminal because the test is for a character device, which lets the
 * cases run without a real one; a pipe, a regular file and a bad descriptor give the opposite
 * answer.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "ui_fixture.hpp"

namespace harlune::ui::testing {
namespace {

// A file descriptor closed when the test ends.
struct Fd {
  // -1 means nothing is open, and the destructor then leaves close() alone.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

TEST(IsTTY, TellsCharacterDevicesFromOtherFiles) {
  Fd null{open("/dev/null", O_WRONLY | O_CLOEXEC)};
  ASSERT_GE(null.fd, 0);
  EXPECT_TRUE(IsTTY(null.fd));

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Fd reader{fds[0]}, writer{fds[1]};
  EXPECT_FALSE(IsTTY(writer.fd));

  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(IsTTY(fileno(file)));
  std::fclose(file);

  EXPECT_FALSE(IsTTY(-1));
}

TEST(ColorEnabled, FollowsNoColorTermAndTheDevice) {
  Fd null{open("/dev/null", O_WRONLY | O_CLOEXEC)};
  ASSERT_GE(null.fd, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Fd reader{fds[0]}, writer{fds[1]};

  struct Case {
    const char* noColor;  // nullptr: unset
    const char* term;
    bool device;  // true: /dev/null, false: a pipe
    bool want;
  } cases[] = {
      {nullptr, "xterm-256color", true, true},
      {"", "xterm", true, true},  // an empty NO_COLOR does not count
      {"1", "xterm", true, false},
      {"0", "xterm", true, false},
      {nullptr, "dumb", true, false},
      {nullptr, "dumber", true, true},
      {nullptr, nullptr, true, true},
      {nullptr, "xterm", false, false},
  };
  for (const Case& c : cases) {
    // Both variables go back at the end of each pass, so no case sees the values of another.
    ScopedEnv noColor("NO_COLOR", c.noColor);
    ScopedEnv term("TERM", c.term);
    EXPECT_EQ(ColorEnabled(c.device ? null.fd : writer.fd), c.want)
        << "NO_COLOR=" << (c.noColor ? c.noColor : "(unset)") << " TERM=" << (c.term ? c.term : "(unset)")
        << " device=" << c.device;
  }
}

}  // namespace
}  // namespace harlune::ui::testing
