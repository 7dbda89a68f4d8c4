/*
 * Checks that LineReader returns one line per call, newline included, from pipes, files, the null
 * device and plain text. The Input fixture owns the event loop and root context, and its line()
 * helper runs a single read to completion. An empty string marks the end of input, which a blank
 * line cannot be mistaken for, as that reads as "\n".
 */
#include "base/input.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/async_test.hpp"
#include "support/temp_dir.hpp"

namespace harlune {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int read = -1, write = -1;
  // If pipe2 fails, both ends stay at -1, which the closing code skips.
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    close_write();
    if (read >= 0) ::close(read);
  }
  void put(std::string_view s) const { EXPECT_EQ(::write(write, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Resetting to -1 lets the destructor call this again after a test has already closed the end,
  // without closing a reused descriptor number.
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

class Input : public ::testing::Test {
 protected:
  // A read that does not finish is recorded as a test failure and turned into an error, so the
  // empty result is never dereferenced.
  Result<std::string> line(LineReader& r, Context ctx) {
    auto got = test::run_async(io, r.read_line(ctx));
    EXPECT_TRUE(got);
    return got ? *got : fail(Error::make("did not finish"));
  }
  asio::io_context io;
  // Declared after io because it is built from io's executor, and so destroyed before it.
  Context ctx = Context::root(io.get_executor());
};

TEST_F(Input, ReadsLinesFromADescriptorAndKeepsWhatCameEarly) {
  Pipe p;
  // One write carries two full lines and part of a third. The reader has to hold on to "thi" until
  // "rd\n" arrives and joins it.
  p.put("first\nsecond\nthi");
  LineReader r(fd_input(p.read), 4);  // a buffer smaller than the lines
  EXPECT_EQ(line(r, ctx).value(), "first\n");
  EXPECT_EQ(line(r, ctx).value(), "second\n");
  p.put("rd\n");
  EXPECT_EQ(line(r, ctx).value(), "third\n");
  p.put("no end");
  p.close_write();
  EXPECT_EQ(line(r, ctx).value(), "no end");
  EXPECT_EQ(line(r, ctx).value(), "");
  EXPECT_EQ(line(r, ctx).value(), "");
}

TEST_F(Input, ReadsRegularFilesAndTheNullDevice) {
  test::TempDir dir;
  dir.write("answers", "y\n");
  int file = ::open(dir.file("answers").c_str(), O_RDONLY | O_CLOEXEC);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  LineReader fromFile(fd_input(file));
  EXPECT_EQ(line(fromFile, ctx).value(), "y\n");
  EXPECT_EQ(line(fromFile, ctx).value(), "");
  LineReader fromNull(fd_input(null));
  EXPECT_EQ(line(fromNull, ctx).value(), "");
  ::close(file);
  ::close(null);
}

TEST_F(Input, EndsAWaitingReadWithItsContext) {
  Pipe p;  // nothing is ever written
  LineReader r(fd_input(p.read));
  // Cancelling this child ends the waiting read but leaves ctx usable for the read after it.
  Context reading = ctx.child();
  asio::co_spawn(io, [reading]() -> asio::awaitable<void> {
    co_await reading.child().sleep(50ms);
    reading.cancel();
  }, asio::detached);
  auto got = line(r, reading);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is_canceled(got.error()));

  // The descriptor is untouched and can still be read.
  p.put("later\n");
  EXPECT_EQ(line(r, ctx).value(), "later\n");
  // O_NONBLOCK belongs to the open file description, so leaving it set would also affect others
  // sharing that description.
  const int flags = ::fcntl(p.read, F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
}

TEST_F(Input, TreatsAFailingInputAsItsEnd) {
  LineReader r(fd_input(12345));  // not an open descriptor
  EXPECT_EQ(line(r, ctx).value(), "");
  LineReader text(text_input("a\nb"));
  EXPECT_EQ(line(text, ctx).value(), "a\n");
  EXPECT_EQ(line(text, ctx).value(), "b");
  EXPECT_EQ(line(text, ctx).value(), "");
}

}  // namespace
}  // namespace harlune
