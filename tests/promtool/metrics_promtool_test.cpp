// Both scrape endpoints as the programs serve them: harlune-relay and
// harlune started with --metrics-listen, one request relayed through them,
// each endpoint's counter raised by exactly one, and both texts accepted
// by Prometheus's own checker (promtool check metrics). Built only for the
// machine that builds: there is no promtool under the cross build's
// emulator.
#include <gmock/gmock.h>

#include "e2e/tunnel_fixture.hpp"
#include "support/metrics_scrape.hpp"

namespace harlune::e2e {
namespace {

using ::harlune::test::counter_value;
using ::harlune::test::family_sum;

constexpr std::string_view kMetricsLine = "metrics on http://";

// The scrape URL a program announced ("metrics on http://.../metrics").
std::string waitMetricsURL(test::RunningBinary& process) {
  auto announced = [](std::string_view out, std::string_view) {
    auto at = out.find(kMetricsLine);
    return at != std::string_view::npos && out.find("/metrics", at + kMetricsLine.size()) != std::string_view::npos;
  };
  if (!process.wait_until(announced, kStep, "the metrics address")) return {};
  const std::string out = process.out();
  auto at = out.find(kMetricsLine) + kMetricsLine.size() - std::string_view("http://").size();
  auto end = out.find("/metrics", at) + std::string_view("/metrics").size();
  return out.substr(at, end - at);
}

// What promtool says of a scrape's text; empty when it found nothing wrong.
std::string promtoolProblems(const std::string& text) {
  if (std::string_view(HARLUNE_PROMTOOL).empty()) return "promtool not found: install the prometheus package";
  test::RunOptions options{.env = {"PATH=/usr/bin:/bin"}, .input = text, .timeout = kStep};
  test::RunResult r = test::run_binary(HARLUNE_PROMTOOL, {"check", "metrics"}, options);
  if (r.exitCode == 0) return {};
  return "exit " + std::to_string(r.exitCode) + r.spawnError + ": " + r.out + r.err;
}

class MetricsEndpointsTest : public TunnelTest {
 protected:
  std::string Scrape(const std::string& url) {
    test::Fetched got = Call("GET", url, {});
    EXPECT_EQ(got.status, 200) << url << " " << got.body;
    EXPECT_EQ(got.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return got.body;
  }

  // Scrapes `url` until `series` passes `floor` (bounded): a program counts
  // a request once its own work on it ended, which may come just after the
  // caller has the whole answer.
  std::string ScrapeUntil(const std::string& url, const std::string& series, double floor) {
    const auto deadline = std::chrono::steady_clock::now() + kStep;
    for (;;) {
      std::string text = Scrape(url);
      if (counter_value(text, series) > floor || std::chrono::steady_clock::now() > deadline) return text;
      Run([this]() -> asio::awaitable<void> { co_await root.sleep(20ms); }());
    }
  }
};

TEST_F(MetricsEndpointsTest, BothEndpointsCountARelayedRequestOnceAndPassPromtool) {
  relaySettings.metricsListen = "127.0.0.1:0";
  StartRelay();
  ASSERT_TRUE(relay);
  const std::string relayMetrics = waitMetricsURL(*relay);
  ASSERT_FALSE(relayMetrics.empty()) << relay->out();

  AgentSpec spec;
  spec.args = {"--metrics-listen", "0"};  // a bare port: loopback
  Agent& agent = StartAgent(spec);
  ASSERT_FALSE(agent.publicURL.empty());
  const std::string agentMetrics = waitMetricsURL(*agent.process);
  ASSERT_THAT(agentMetrics, ::testing::StartsWith("http://127.0.0.1:")) << agent.process->out();

  const std::string relaySeries = R"(harlune_relay_requests_total{route="chat",dialect="openai",code="200"})";
  const std::string agentSeries = R"(harlune_requests_total{provider="model server",code="200"})";
  const std::string relayBefore = Scrape(relayMetrics);
  const std::string agentBefore = Scrape(agentMetrics);

  test::Fetched answer = Call("POST", agent.publicURL + "/v1/chat/completions", Auth(),
                              R"({"model":")" + std::string(kOpenAIModel) + R"(","messages":[]})");
  ASSERT_EQ(answer.status, 200) << answer.body;

  const std::string relayAfter = ScrapeUntil(relayMetrics, relaySeries, counter_value(relayBefore, relaySeries));
  const std::string agentAfter = ScrapeUntil(agentMetrics, agentSeries, counter_value(agentBefore, agentSeries));
  EXPECT_EQ(counter_value(relayAfter, relaySeries) - counter_value(relayBefore, relaySeries), 1) << relayAfter;
  EXPECT_EQ(family_sum(relayAfter, "harlune_relay_requests_total") -
                family_sum(relayBefore, "harlune_relay_requests_total"),
            1);
  EXPECT_EQ(counter_value(agentAfter, agentSeries) - counter_value(agentBefore, agentSeries), 1) << agentAfter;
  EXPECT_EQ(family_sum(agentAfter, "harlune_requests_total") - family_sum(agentBefore, "harlune_requests_total"), 1);
  EXPECT_EQ(counter_value(agentAfter, R"(harlune_connection_state{state="online"})"), 1);

  EXPECT_EQ(promtoolProblems(relayAfter), "") << relayAfter;
  EXPECT_EQ(promtoolProblems(agentAfter), "") << agentAfter;
}

}  // namespace
}  // namespace harlune::e2e
