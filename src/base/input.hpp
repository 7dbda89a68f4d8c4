// Reading the agent's input (a terminal, a pipe or a file) from the event
// loop without blocking it, for prompts. Every read ends when its context
// ends, so an interrupt at a prompt is not stuck behind a blocking read.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace harlune {

class InputReader {
 public:
  virtual ~InputReader() = default;
  // Up to buf.size() bytes as soon as some are there; 0 at the end of
  // input. When `ctx` ends first, its cause.
  virtual asio::awaitable<Result<std::size_t>> read(Context ctx, std::span<char> buf) = 0;
};

// Reads the descriptor `fd`, which stays open and owned by the caller. Each
// read waits on a helper thread in poll(2) beside a wake-up pipe, so the
// descriptor's flags are never changed (the terminal is shared with the
// programs the agent runs) and the thread ends as soon as the read does.
std::shared_ptr<InputReader> fd_input(int fd);

// Reads `text`, then the end of input.
std::shared_ptr<InputReader> text_input(std::string text);

// Lines from an InputReader through a buffer that is kept between calls,
// so input typed ahead is not lost from one prompt to the next.
class LineReader {
 public:
  explicit LineReader(std::shared_ptr<InputReader> in, std::size_t bufferSize = 4096);

  // The input up to and including the next "\n", or what is left before the
  // end of input (empty at the end). A failing input counts as its end; the
  // only error is the cause of `ctx` when it ends first.
  asio::awaitable<Result<std::string>> read_line(Context ctx);

 private:
  std::shared_ptr<InputReader> in_;
  std::string buffer_;  // read but not yet handed out
  std::size_t size_;
  bool ended_ = false;
};

}  // namespace harlune
