/*
 * Turns each report made through ui::UI into one text line, and for online, provider and request
 * reports also keeps the reported values. Reporting threads append through monitor_.update, while
 * the test reads copies through monitor_.locked or waits through monitor_.wait_for. All four
 * vectors share that one monitor.
 */
#include "support/recording_ui.hpp"

#include <algorithm>

namespace harlune::test {

// The lambda returns by value, so the caller holds a copy that later reports cannot change or
// reallocate.
std::vector<std::string> RecordingUI::lines() const {
  return monitor_.locked([&] { return lines_; });
}

std::vector<ui::OnlineInfo> RecordingUI::onlines() const {
  return monitor_.locked([&] { return onlines_; });
}

std::vector<ui::RequestRecord> RecordingUI::requests() const {
  return monitor_.locked([&] { return requests_; });
}

std::vector<std::vector<ui::ProviderInfo>> RecordingUI::providers() const {
  return monitor_.locked([&] { return providers_; });
}

std::size_t RecordingUI::count(std::string_view line) const {
  return monitor_.locked([&] { return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)); });
}

::testing::AssertionResult RecordingUI::wait_line(std::string_view line, std::size_t n,
                                                  std::chrono::milliseconds limit) const {
  // Counts lines_ directly, because count() would enter monitor_ again from inside its own wait.
  auto enough = [&] { return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >= n; };
  if (monitor_.wait_for(limit, enough)) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "no " << n << " x \"" << line << "\" among the reports:";
  // A fresh copy taken after the wait ended, so it can also list reports that came after the
  // limit.
  for (const auto& seen : lines()) failure << "\n  " << seen;
  return failure;
}

::testing::AssertionResult RecordingUI::wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
  if (monitor_.wait_for(limit, [&] { return requests_.size() >= n; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "saw " << requests().size() << " request reports, waited for " << n;
}

void RecordingUI::add(std::string line) {
  monitor_.update([&] { lines_.push_back(std::move(line)); });
}

void RecordingUI::Bye() { add("bye"); }
void RecordingUI::Error(std::string_view message) { add("error: " + std::string(message)); }
void RecordingUI::Info(std::string_view message) { add("info: " + std::string(message)); }
void RecordingUI::Warn(std::string_view message) { add("warn: " + std::string(message)); }

void RecordingUI::State(std::string_view state, std::string_view detail) {
  // State("up", "") records "state up"; State("up", "2 peers") records "state up: 2 peers".
  std::string line = "state " + std::string(state);
  if (!detail.empty()) line += ": " + std::string(detail);
  add(std::move(line));
}

void RecordingUI::Online(const ui::OnlineInfo& info) {
  // Both vectors change in one update, so a test that has seen the "online" line also finds its
  // record.
  monitor_.update([&] {
    onlines_.push_back(info);
    lines_.push_back("online");
  });
}

void RecordingUI::Providers(std::span<const ui::ProviderInfo> providers) {
  monitor_.update([&] {
    // The span only views the caller's storage, so its elements are copied. Each call adds one
    // inner vector, even for an empty span.
    providers_.emplace_back(providers.begin(), providers.end());
    lines_.push_back("providers");
  });
}

void RecordingUI::Request(const ui::RequestRecord& record) {
  monitor_.update([&] {
    requests_.push_back(record);
    lines_.push_back("request");
  });
}

}  // namespace harlune::test
