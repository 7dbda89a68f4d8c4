// A console output that records every report, for tests of code that talks
// to the user through ui::UI. Reports may come from any thread; waits are
// bounded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/fake_server_base.hpp"
#include "ui/ui.hpp"

namespace harlune::test {

class RecordingUI final : public ui::UI {
 public:
  // Each report as one line: "bye", "error: <text>", "info: <text>",
  // "warn: <text>", "state <state>" or "state <state>: <detail>", "online",
  // "providers", "request".
  std::vector<std::string> lines() const;
  std::vector<ui::OnlineInfo> onlines() const;
  std::vector<ui::RequestRecord> requests() const;
  std::vector<std::vector<ui::ProviderInfo>> providers() const;
  std::size_t count(std::string_view line) const;

  // Waits until `line` was reported at least `n` times.
  ::testing::AssertionResult wait_line(std::string_view line, std::size_t n = 1,
                                       std::chrono::milliseconds limit = kFakeWait) const;
  ::testing::AssertionResult wait_requests(std::size_t n, std::chrono::milliseconds limit = kFakeWait) const;

  void Bye() override;
  void Error(std::string_view message) override;
  void Info(std::string_view message) override;
  void Online(const ui::OnlineInfo& info) override;
  void Providers(std::span<const ui::ProviderInfo> providers) override;
  void Request(const ui::RequestRecord& record) override;
  void State(std::string_view state, std::string_view detail) override;
  void Warn(std::string_view message) override;

 private:
  void add(std::string line);

  mutable Monitor monitor_;
  std::vector<std::string> lines_;
  std::vector<ui::OnlineInfo> onlines_;
  std::vector<ui::RequestRecord> requests_;
  std::vector<std::vector<ui::ProviderInfo>> providers_;
};

}  // namespace harlune::test
