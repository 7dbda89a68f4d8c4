// The relay's scrape endpoint: on its own listener only, and counting what
// crossed the public side exactly once with labels from fixed sets.
#include <gmock/gmock.h>

#include "relay_fixture.hpp"
#include "support/metrics_scrape.hpp"

namespace harlune::relay::test {
namespace {

using ::harlune::test::counter_value;
using ::harlune::test::family_sum;
using ::harlune::test::sample_value;
using ::testing::HasSubstr;

// Runs the relay with a second listener for the metrics. Port 0 lets the system pick a free one,
// so the real port is known only from `relay->MetricsPort()`, after StartRelay.
class RelayMetricsTest : public RelayTest {
 protected:
  RelayMetricsTest() { config.MetricsListen = "127.0.0.1:0"; }

  // Needs a running relay, since the URL is built from the bound port. Only a POST gets a body;
  // its content does not matter, as the method alone is to be refused.
  Answer Scrape(std::string method = "GET", std::string path = "/metrics") {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = "http://127.0.0.1:" + std::to_string(relay->MetricsPort()) + path;
    if (request.method == "POST") request.body = net::body_from_string("x");
    return Run(::harlune::test::fetch_all(client, root, std::move(request)));
  }

  // Public requests the relay has finished counting.
  std::uint64_t Counted() const {
    // Sums over every label set, so a waiting test need not know which route or status was
    // counted. It reads the relay's counters directly, so polling costs no scrapes.
    std::uint64_t n = 0;
    for (const auto& [labels, c] : relay->Metrics().Requests.Children()) n += c.Value;
    return n;
  }
  // Waits until `n` public requests are counted: the count comes once the
  // request's coroutine ends, which may be just after its caller has read
  // the whole answer.
  bool WaitCounted(std::uint64_t n) { return Run(WaitFor([&] { return Counted() >= n; })); }
};

TEST_F(RelayMetricsTest, ARelayedRequestCountsOnceWithItsRouteDialectAndStatus) {
  StartRelay();
  ASSERT_NE(relay->MetricsPort(), 0);
  auto agent = ConnectAgent(AcmeAgent());
  ASSERT_TRUE(agent);
  agent->SetHandler(EchoHandler);

  // The baseline is taken after the agent is online, so the agent gauge already reads 1 and the
  // later differences come from the one request alone.
  Answer before = Scrape();
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(sample_value(before.body, R"(harlune_relay_agents_online{kind="endpoint"})"), 1);
  EXPECT_EQ(sample_value(before.body, R"(harlune_relay_agents_online{kind="anonymous"})"), 0);

  const std::string body = R"({"model":"llama3","messages":[{"role":"user","content":"hi"}]})";
  Answer answer = CallSync("POST", "/e/prod/v1/chat/completions", {{"Authorization", Bearer(kAcmeKey)}}, body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Scraping without this wait could catch the counters still at their old values, and the
  // differences below would be 0.
  ASSERT_TRUE(WaitCounted(1));

  Answer after = Scrape();
  ASSERT_EQ(after.status, 200);
  auto delta = [&](const std::string& series) {
    return counter_value(after.body, series) - counter_value(before.body, series);
  };
  EXPECT_EQ(delta(R"(harlune_relay_requests_total{route="chat",dialect="openai",code="200"})"), 1) << after.body;
  // The whole family also grew by just 1: the request was not counted a second time under other
  // labels.
  EXPECT_EQ(family_sum(after.body, "harlune_relay_requests_total") -
                family_sum(before.body, "harlune_relay_requests_total"),
            1);
  EXPECT_EQ(delta(R"(harlune_relay_request_duration_seconds_count{route="chat"})"), 1);
  // Histogram buckets are cumulative, so the +Inf bucket has to grow by as much as the count does.
  EXPECT_EQ(delta(R"(harlune_relay_request_duration_seconds_bucket{route="chat",le="+Inf"})"), 1);
  EXPECT_EQ(delta(R"(harlune_relay_time_to_first_byte_seconds_count{route="chat"})"), 1);
  // Only body bytes count, in both directions: the difference is the exact length of the JSON
  // sent, without request line or headers.
  EXPECT_EQ(delta("harlune_relay_request_body_bytes_total"), static_cast<double>(body.size()));
  EXPECT_EQ(delta("harlune_relay_response_body_bytes_total"), static_cast<double>(answer.body.size()));
  // This is a gauge, so its value is checked as it stands: it has to be back at 0 once the answer
  // is over.
  EXPECT_EQ(sample_value(after.body, "harlune_relay_streams_active"), 0);
  EXPECT_EQ(family_sum(after.body, "harlune_relay_refusals_total"), 0);
  // These two vary from run to run, so no exact number is expected.
  EXPECT_TRUE(sample_value(after.body, "process_resident_memory_bytes"));
  EXPECT_TRUE(sample_value(after.body, "process_open_fds"));
}

// Three calls are refused but only two of them are public requests, so the refusal and request
// counters must differ. No agent is connected: each refusal is decided without one.
TEST_F(RelayMetricsTest, RefusalsCountByStatusAndAsRequests) {
  StartRelay();
  Answer before = Scrape();
  // A wrong key on the public side, a path outside the allow-list, and an
  // unknown path of the relay's own API.
  EXPECT_EQ(CallSync("POST", "/e/prod/v1/chat/completions", {{"Authorization", Bearer("wrong")}}, "{}").status, 401);
  // The key is right here, so the 403 comes from the path alone.
  EXPECT_EQ(CallSync("POST", "/e/prod/api/pull", {{"Authorization", Bearer(kAcmeKey)}}, "{}").status, 403);
  EXPECT_EQ(CallSync("GET", "/admin", {}).status, 404);
  // Waits for 2, not 3: the call to /admin never shows up in the request counter, and waiting for
  // a third would fail.
  ASSERT_TRUE(WaitCounted(2));
  Answer after = Scrape();
  auto delta = [&](const std::string& series) {
    return counter_value(after.body, series) - counter_value(before.body, series);
  };
  EXPECT_EQ(delta(R"(harlune_relay_refusals_total{reason="401"})"), 1) << after.body;
  EXPECT_EQ(delta(R"(harlune_relay_refusals_total{reason="403"})"), 1);
  EXPECT_EQ(delta(R"(harlune_relay_refusals_total{reason="404"})"), 1);
  EXPECT_EQ(delta(R"(harlune_relay_requests_total{route="chat",dialect="openai",code="401"})"), 1);
  // The label is the fixed word "other", not the path, so callers cannot create new series by
  // inventing paths. The dialect is still taken from the path.
  EXPECT_EQ(delta(R"(harlune_relay_requests_total{route="other",dialect="ollama-native",code="403"})"), 1);
  // The relay's own API is no public request.
  EXPECT_EQ(family_sum(after.body, "harlune_relay_requests_total"), 2);
}

// The second agent connects with the same endpoint and machine name, so it takes the first one's
// place and the first is closed with 4409.
TEST_F(RelayMetricsTest, AReplacedAgentConnectionCountsItsCloseCode) {
  StartRelay();
  auto first = ConnectAgent(AcmeAgent("prod", "machine-1"));
  ASSERT_TRUE(first);
  auto second = ConnectAgent(AcmeAgent("prod", "machine-1"));
  ASSERT_TRUE(second);
  // Waits for both sides: the first agent has seen its close, and the relay is down to one
  // connection. Only then are the counters and the gauge settled.
  ASSERT_TRUE(Run(WaitFor([&] { return first->closed && relay->Agents() == 1; })));
  Answer after = Scrape();
  EXPECT_EQ(sample_value(after.body, R"(harlune_relay_agent_connections_closed_total{code="4409"})"), 1) << after.body;
  // The second connection is still open and adds nothing here; the first is counted under one code
  // only.
  EXPECT_EQ(family_sum(after.body, "harlune_relay_agent_connections_closed_total"), 1);
  EXPECT_EQ(sample_value(after.body, R"(harlune_relay_agents_online{kind="endpoint"})"), 1);
}

TEST_F(RelayMetricsTest, ServesOnlyGETMetricsAndNothingOnThePublicPort) {
  StartRelay();
  EXPECT_EQ(Scrape("HEAD").status, 200);
  EXPECT_EQ(Scrape("GET", "/").status, 404);
  // The path has to match as a whole: beginning with /metrics is not enough.
  EXPECT_EQ(Scrape("GET", "/metricsx").status, 404);
  EXPECT_EQ(Scrape("POST").status, 405);
  // CallSync goes to the public port, where the same path is unknown.
  EXPECT_EQ(CallSync("GET", "/metrics", {}).status, 404);
  // The log has to name the port that was bound, not the configured 0.
  EXPECT_THAT(output.str(), HasSubstr("metrics on http://127.0.0.1:" + std::to_string(relay->MetricsPort()) + "/metrics"));
}

TEST(RelayMetricsConfig, TheMetricsNeverShareThePublicListener) {
  struct Case {
    std::string listen, metrics;
    bool ok;
  } cases[] = {
      {"127.0.0.1:8787", "", true},
      {"127.0.0.1:8787", "127.0.0.1:9464", true},
      {"127.0.0.1:8787", "9464", true},
      {"127.0.0.1:0", "127.0.0.1:0", true},  // two ephemeral ports never clash
      {"127.0.0.1:8787", "127.0.0.1:8787", false},
      {"127.0.0.1:8787", "8787", false},
      {"0.0.0.0:8787", "127.0.0.1:8787", false},
      {"127.0.0.1:8787", "[::]:8787", false},
      {"127.0.0.1:8787", "nonsense", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen + " / " + c.metrics);
    Config config;
    config.Listen = c.listen;
    config.MetricsListen = c.metrics;
    Error err = Finish(config);
    EXPECT_EQ(!err, c.ok) << err.message();
    if (err) {
      // The message has to name the setting, so that an operator knows which one to change.
      EXPECT_THAT(err.message(), HasSubstr("metricsListen"));
    }
  }
  auto parsed = ParseConfig(R"({"metricsListen":"127.0.0.1:9464"})");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->MetricsListen, "127.0.0.1:9464");
  // A bare port binds to loopback, so leaving out the address does not expose the metrics to other
  // hosts.
  auto bare = ParseMetricsListen("9464");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Address, "127.0.0.1");
}

}  // namespace
}  // namespace harlune::relay::test
