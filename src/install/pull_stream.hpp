// The body of a model pull: one JSON record per line, as Ollama streams
// them, read piece by piece as the pieces arrive. Each record moves the
// progress display; an error record or an over-long line ends the stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "install/progress.hpp"

namespace harlune::install {

// The longest progress record accepted.
inline constexpr std::size_t kMaxPullLine = 1u << 20;

// Error kind of a stream that broke off (an over-long line), as opposed to
// one whose server reported an error.
struct PullBrokenKind {};

class PullStream {
 public:
  explicit PullStream(Progress& progress, std::size_t maxLine = kMaxPullLine)
      : progress_(progress), maxLine_(maxLine) {}

  // Takes the next piece of the body. Returns the error that ends the
  // download: the server's error record, or a line longer than the limit
  // (of kind PullBrokenKind). Nothing more may be fed after an error.
  Error Feed(std::string_view piece);
  // The body ended: a last line without its line break counts too.
  Error End();
  // A "success" record was seen.
  bool Succeeded() const { return succeeded_; }

 private:
  Error handle(std::string_view line);
  Error tooLong() const;

  Progress& progress_;
  std::size_t maxLine_;
  std::string pending_;  // the start of a line whose end has not arrived
  bool succeeded_ = false;
};

}  // namespace harlune::install
