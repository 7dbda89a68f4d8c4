/*
 * Reads input for coroutines without blocking the event loop, and cuts it into lines. The
 * descriptor source runs poll(2) and read(2) on a helper thread for each read and posts completion
 * back to the executor; the other source serves a string from memory. The line reader pulls chunks
 * from its source into a buffer that outlives the call, and hands out one line at a time.
 */
#include "base/input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <thread>

#include "base/event.hpp"
#include "base/sys_error.hpp"

namespace harlune {

namespace {

class FdInput : public InputReader {
 public:
  explicit FdInput(int fd) : fd_(fd) {}

  asio::awaitable<Result<std::size_t>> read(Context ctx, std::span<char> buf) override {
    if (ctx.done()) co_return fail(ctx.cause());
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) co_return fail(sys_error("pipe", "", errno));

    struct Shared {
      explicit Shared(asio::any_io_executor ex) : done(ex) {}
      Event done;
      ssize_t n = 0;
      int err = 0;
    };
    auto ex = ctx.executor();
    auto shared = std::make_shared<Shared>(ex);
    // The thread writes straight into `buf`, so it is joined before any return below. The posted
    // handler holds `shared` too, because after a cancelled wait it may run when this coroutine
    // has already finished.
    std::thread reader([fd = fd_, wakeFd = wake[0], buf, shared, ex] {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int ready;
      do {
        ready = ::poll(fds, 2, -1);
      } while (ready < 0 && errno == EINTR);
      // A wake-up wins over readable input: nothing is read then, and the bytes stay in the
      // descriptor for the next read.
      if (ready < 0) {
        shared->err = errno;
      } else if (fds[1].revents == 0) {
        // Readable, at its end or failed: read(2) tells which without blocking.
        ssize_t n;
        do {
          n = ::read(fd, buf.data(), buf.size());
        } while (n < 0 && errno == EINTR);
        shared->n = n;
        if (n < 0) shared->err = errno;
      }
      asio::post(ex, [shared] { shared->done.set(); });
    });

    const bool finished = co_await shared->done.wait(ctx);
    if (!finished) {
      char byte = 0;
      (void)!::write(wake[1], &byte, 1);
    }
    reader.join();  // at once: the thread was done or has been woken
    ::close(wake[0]);
    ::close(wake[1]);
    if (!finished) co_return fail(ctx.cause());
    if (shared->err != 0) co_return fail(sys_error("read", "", shared->err));
    co_return static_cast<std::size_t>(shared->n);
  }

 private:
  int fd_;
};

class TextInput : public InputReader {
 public:
  explicit TextInput(std::string text) : text_(std::move(text)) {}

  asio::awaitable<Result<std::size_t>> read(Context ctx, std::span<char> buf) override {
    if (ctx.done()) co_return fail(ctx.cause());
    // `pos_` never passes the end, so the subtraction cannot wrap. Once the text is used up, n is
    // 0, the end of input.
    const std::size_t n = std::min(buf.size(), text_.size() - pos_);
    text_.copy(buf.data(), n, pos_);
    pos_ += n;
    co_return n;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::shared_ptr<InputReader> fd_input(int fd) { return std::make_shared<FdInput>(fd); }
std::shared_ptr<InputReader> text_input(std::string text) { return std::make_shared<TextInput>(std::move(text)); }

// A size of 0 becomes 4096, since a read into an empty buffer returns 0 and would pass for the end
// of input.
LineReader::LineReader(std::shared_ptr<InputReader> in, std::size_t bufferSize)
    : in_(std::move(in)), size_(bufferSize == 0 ? 4096 : bufferSize) {}

asio::awaitable<Result<std::string>> LineReader::read_line(Context ctx) {
  std::string chunk(size_, '\0');
  // For "a\nb" and then the end, successive calls return "a\n", "b" and "".
  for (;;) {
    if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      co_return line;
    }
    if (ended_) {
      // The rest before the end; a terminal may give more input afterwards.
      ended_ = false;
      co_return std::exchange(buffer_, std::string());
    }
    auto n = co_await in_->read(ctx, chunk);
    if (!n) {
      // `buffer_` is left as it is, so a partial line survives an interrupted call.
      if (ctx.done()) co_return fail(ctx.cause());
      ended_ = true;  // a failing input ends like the end of input
      continue;
    }
    if (*n == 0) ended_ = true;
    buffer_.append(chunk, 0, *n);
  }
}

}  // namespace harlune
