#include "metrics/token_rate.hpp"

#include <gtest/gtest.h>

namespace harlune::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = TokenRate::Clock;

// A meter on a hand-moved clock.
struct FakeMeter {
  Clock::time_point t = Clock::time_point(1000h);
  TokenRate rate{30s};
  FakeMeter() {
    rate.now = [this] { return t; };
  }
  void record_ago(Clock::duration ago, std::int64_t n) {
    auto keep = t;
    t -= ago;
    rate.Record(n);
    t = keep;
  }
};

TEST(TokenRate, NoEventsOrOnlyStaleOnesGiveZero) {
  FakeMeter m;
  EXPECT_EQ(m.rate.Rate(), 0);
  m.record_ago(31s, 500);
  m.record_ago(30s + 1ns, 500);
  EXPECT_EQ(m.rate.Rate(), 0);
}

TEST(TokenRate, SpanIsFlooredAtOneSecondAndCappedAtTheWindow) {
  struct Case {
    const char* name;
    std::vector<std::pair<Clock::duration, std::int64_t>> events;  // (age, tokens), oldest first
    double want;
  } cases[] = {
      {"recent event: span raised to 1 s", {{200ms, 100}}, 100},
      {"event now: span raised to 1 s", {{0s, 7}}, 7},
      {"10 s ago", {{10s, 300}}, 30},
      {"event exactly at the cutoff stays", {{30s, 200}, {20s, 200}, {1s, 200}}, 20},
      {"stale events are dropped before summing", {{45s, 1000}, {10s, 300}}, 30},
  };
  for (const auto& c : cases) {
    FakeMeter m;
    for (auto [age, n] : c.events) m.record_ago(age, n);
    EXPECT_DOUBLE_EQ(m.rate.Rate(), c.want) << c.name;
  }
}

TEST(TokenRate, NonPositiveCountsAreIgnored) {
  FakeMeter m;
  m.rate.Record(0);
  m.rate.Record(-5);
  EXPECT_EQ(m.rate.Rate(), 0);
  m.record_ago(10s, 300);
  m.rate.Record(0);  // would shorten nothing, but must not count as an event either
  m.rate.Record(-100);
  EXPECT_DOUBLE_EQ(m.rate.Rate(), 30);
}

TEST(TokenRate, EventsAgeOutAsTimePasses) {
  FakeMeter m;
  m.rate.Record(60);
  m.t += 20s;
  m.rate.Record(60);
  EXPECT_DOUBLE_EQ(m.rate.Rate(), 120.0 / 20);
  m.t += 10s + 1ms;  // the first event is now older than the window
  EXPECT_DOUBLE_EQ(m.rate.Rate(), 60.0 / (10.001));
  m.t += 30s;
  EXPECT_EQ(m.rate.Rate(), 0);
}

TEST(TokenRate, NewTokenRateUsesTheRealClock) {
  auto r = NewTokenRate(kTokenRateWindow);
  r->Record(50);
  // Recorded just now: the span is raised to 1 s.
  EXPECT_DOUBLE_EQ(r->Rate(), 50);
}

}  // namespace
}  // namespace harlune::metrics
