/*
 * Reports from several threads into one shared UI and checks that its output splits exactly into
 * whole reports. The expected bytes come from UIs used alone beforehand, so the test carries no
 * copy of the format and runs for both the text and the JSON form. The fixture's fixed clock makes
 * each thread's reports identical, which is what allows this byte comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ui_fixture.hpp"

namespace harlune::ui::testing {
namespace {

constexpr int kThreads = 4;
constexpr int kBlocksPerThread = 200;

OnlineInfo block_of(int thread) {
  OnlineInfo info;
  info.PublicURL = "https://t" + std::to_string(thread) + ".example/";
  info.ConsumerToken = "token-" + std::to_string(thread);
  info.ChatURL = "https://portal.example/chat/" + std::to_string(thread);
  info.Anonymous = true;
  return info;
}

class ConcurrentReports : public UITest, public ::testing::WithParamInterface<bool> {};

// Several threads report through one UI at once; the output must be a
// sequence of whole reports, each exactly as a lone report would be.
TEST_P(ConcurrentReports, NeverInterleave) {
  bool json = GetParam();
  std::vector<std::string> alone;
  for (int t = 0; t < kThreads; ++t) {
    make(json)->Online(block_of(t));
    alone.push_back(take());
  }
  auto ui = make(json);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ui, t] {
      OnlineInfo info = block_of(t);
      for (int i = 0; i < kBlocksPerThread; ++i) ui->Online(info);
    });
  }
  // Wait for the writers before take(), which reads and clears the stream without a lock.
  for (std::thread& th : threads) th.join();

  std::string got = take();
  std::vector<int> seen(kThreads, 0);
  size_t pos = 0;
  while (pos < got.size()) {
    int match = -1;
    for (int t = 0; t < kThreads; ++t) {
      // A cut-off tail matches nothing, since compare() then sees fewer bytes than the whole
      // report.
      if (got.compare(pos, alone[t].size(), alone[t]) == 0) match = t;
    }
    ASSERT_GE(match, 0) << "broken report at byte " << pos << ":\n" << got.substr(pos, 400);
    ++seen[match];
    pos += alone[match].size();
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], kBlocksPerThread) << "thread " << t;
}

INSTANTIATE_TEST_SUITE_P(Forms, ConcurrentReports, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Json" : "Text"; });

}  // namespace
}  // namespace harlune::ui::testing
