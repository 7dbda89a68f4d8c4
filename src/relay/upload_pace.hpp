// Whether a caller's upload keeps a minimum rate. The rate is checked per
// window as pieces arrive: a window that brought less than its share ends
// the upload. An upload that brings nothing at all is ended by the server's
// idle time-out instead, so together they bound how long a trickling
// uploader holds a stream. Pure logic: the caller passes the times.
#pragma once

#include <chrono>
#include <cstdint>

namespace harlune::relay {

class UploadPace {
 public:
  using Clock = std::chrono::steady_clock;

  // `minBytesPerSecond` 0: any rate will do.
  UploadPace(std::uint64_t minBytesPerSecond, Clock::duration window, Clock::time_point start)
      : min_(minBytesPerSecond), window_(window), windowEnd_(start + window) {}

  // `n` bytes arrived at `now`. False when a window that ended by `now`
  // brought less than its share. Each window must bring its own share (an
  // early burst does not excuse a later stall); a piece that arrives after
  // a window ended still counts for that window, since it was on its way.
  bool Arrived(std::uint64_t n, Clock::time_point now) {
    if (min_ == 0 || window_.count() <= 0) return true;
    while (now >= windowEnd_) {
      inWindow_ += n;
      n = 0;
      if (inWindow_ < share()) return false;
      inWindow_ = 0;
      windowEnd_ += window_;
    }
    inWindow_ += n;
    return true;
  }

  // The upload was held up by the relay itself for `d` (nothing was read):
  // the current window is that much longer.
  void Paused(Clock::duration d) { windowEnd_ += d; }

 private:
  std::uint64_t share() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(window_).count();
    return min_ * static_cast<std::uint64_t>(ms) / 1000;
  }

  std::uint64_t min_;
  Clock::duration window_;
  Clock::time_point windowEnd_;
  std::uint64_t inWindow_ = 0;
};

}  // namespace harlune::relay
