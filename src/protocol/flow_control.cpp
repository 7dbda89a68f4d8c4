/*
 * Builds and reads the header texts that agree on a window, and keeps the byte counts of both ends
 * of a stream. The sender spends from its SendWindow and gets room back through Grant; the
 * receiver counts arrivals with Received and, as its caller takes bytes, gets from Taken the
 * amount to grant. Both counters stay between 0 and the window size.
 */
#include "protocol/flow_control.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"

namespace harlune::protocol {

namespace {

constexpr std::string_view kWindowParam = "window=";

}  // namespace

std::string FlowControlAnswer(std::uint64_t window) {
  return std::string(kFlowControlOffer) + "; " + std::string(kWindowParam) + std::to_string(window);
}

bool OffersFlowControl(std::string_view value) {
  // A list of versions, as a later agent may offer several.
  while (!value.empty()) {
    // Without a comma substr takes the whole rest, so the last or only entry is compared before
    // the loop ends.
    auto comma = value.find(',');
    if (text::trim(value.substr(0, comma)) == kFlowControlOffer) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::uint64_t> ParseFlowControlAnswer(std::string_view value) {
  auto semicolon = value.find(';');
  if (semicolon == std::string_view::npos || text::trim(value.substr(0, semicolon)) != kFlowControlOffer) {
    return std::nullopt;
  }
  std::string_view param = text::trim(value.substr(semicolon + 1));
  if (!param.starts_with(kWindowParam)) return std::nullopt;
  param.remove_prefix(kWindowParam.size());
  std::uint64_t window = 0;
  auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), window);
  // The number must fill the rest of the header: "window=65536x" stops at the x and is refused, as
  // are an empty number, a sign and a value too large for 64 bits.
  if (param.empty() || ec != std::errc() || end != param.data() + param.size()) return std::nullopt;
  if (window < kMinWindow || window > kMaxWindow) return std::nullopt;
  return window;
}

bool SendWindow::Grant(std::uint64_t n) {
  // Compares with the room left instead of adding first, so a huge `n` cannot wrap around. With
  // window 100 and 70 available, 30 is accepted and 31 is capped.
  if (n > window_ - available_) {
    available_ = window_;
    return false;
  }
  available_ += n;
  return true;
}

ReceiveWindow::ReceiveWindow(std::uint64_t window) : window_(window), batch_(std::max<std::uint64_t>(window / 4, 1)) {}

bool ReceiveWindow::Received(std::uint64_t n) {
  // Refused bytes are not counted. The subtraction cannot go below zero, as outstanding_ never
  // passes window_.
  if (n > window_ - outstanding_) return false;
  outstanding_ += n;
  return true;
}

std::uint64_t ReceiveWindow::Taken(std::uint64_t n) {
  // No more can be taken than has arrived. With a window of 65536 the batch is 16384: after
  // Received(20000), a first Taken(10000) returns 0 and a second returns all 20000, leaving
  // nothing outstanding.
  taken_ += std::min(n, outstanding_ - taken_);
  if (taken_ < batch_) return 0;
  std::uint64_t grant = taken_;
  outstanding_ -= grant;
  taken_ = 0;
  return grant;
}

}  // namespace harlune::protocol
