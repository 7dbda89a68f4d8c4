// The agent's scrape text: a relayed request counted once with its kind of
// server and status, the connection's state through a run, and the causes
// of reconnections.
#include <gmock/gmock.h>

#include "net/websocket.hpp"
#include "support/metrics_scrape.hpp"
#include "connect_fixture.hpp"

namespace harlune::tunnel::testing {
namespace {

using harlune::test::counter_value;
using harlune::test::FakeReply;
using harlune::test::family_sum;
using harlune::test::RecordedRequest;
using harlune::test::sample_value;

// The label must match the scrape text character for character: the state goes in as it stands, so
// the argument online gives harlune_connection_state{state="online"}.
std::string stateSeries(std::string_view state) {
  return "harlune_connection_state{state=\"" + std::string(state) + "\"}";
}

// The scrape text, read on the client's loop.
template <class Base>
class Scraping : public Base {
 protected:
  // The base is a template parameter, so loop and client are found only through this->. Capturing
  // by reference is fine because call hands back the text, so the lambda has finished by then.
  std::string Scrape() {
    return this->loop.call([&] { return this->client.ScrapeText(); });
  }
};
using AgentStreamMetricsTest = Scraping<TunnelTest>;
using AgentMetricsTest = Scraping<ConnectTest>;

TEST_F(AgentStreamMetricsTest, ARelayedRequestCountsOnceWithItsServerKindAndStatus) {
  LocalServer local(harlune::test::openai_spec({"m1"}));
  local.on_request([](const RecordedRequest&) {
    return FakeReply::json(200, R"({"choices":[],"usage":{"completion_tokens":7}})");
  });
  discover({local.base_url()});
  auto r = start();
  ASSERT_TRUE(r->peer);
  handshake(*r->peer);
  ASSERT_TRUE(ui.wait_line("online"));
  // Counters are checked as differences from this snapshot, so the checks hold whatever the
  // counters stood at before the request. Gauges are checked as they are.
  const std::string before = Scrape();
  EXPECT_EQ(sample_value(before, stateSeries(kStateOnline)), 1) << before;

  bj::object start{{"streamId", 1}, {"providerId", ""}, {"method", "POST"}, {"path", "/v1/chat/completions"}};
  r->peer->send_text(msg("req_start", std::move(start)));
  r->peer->send_binary(bodyFrame(1, R"({"model":"m1"})"));
  r->peer->send_text(msg("req_end", {{"streamId", 1}}));
  ASSERT_TRUE(nextOf(*r->peer, "res_start"));
  ASSERT_TRUE(nextFrame(*r->peer));
  ASSERT_TRUE(nextOf(*r->peer, "res_end"));
  // The report follows the count on the loop.
  ASSERT_TRUE(ui.wait_requests(1));

  const std::string after = Scrape();
  // A URL the user gave names no kind of server: discovery calls it a model server.
  const std::string series = R"(harlune_requests_total{provider="model server",code="200"})";
  // The two differences work as a pair. A request counted under 200 and again under another code
  // or provider would still raise this series by 1, but the family sum by 2.
  EXPECT_EQ(counter_value(after, series) - counter_value(before, series), 1) << after;
  EXPECT_EQ(family_sum(after, "harlune_requests_total") - family_sum(before, "harlune_requests_total"), 1);
  // Only the number of observations is compared, since the measured time differs from run to run.
  EXPECT_EQ(counter_value(after, "harlune_request_duration_seconds_count") -
                counter_value(before, "harlune_request_duration_seconds_count"),
            1);
  // The expected value is what the user interface was told for the same request, so the counter
  // and the report have to agree.
  EXPECT_EQ(counter_value(after, "harlune_tokens_generated_total") -
                counter_value(before, "harlune_tokens_generated_total"),
            static_cast<double>(ui.requests()[0].Tokens));
  EXPECT_EQ(sample_value(after, "harlune_streams_active"), 0);
  // No exact value is asked for here, as both depend on timing.
  EXPECT_TRUE(sample_value(after, "harlune_tokens_per_second"));
  EXPECT_TRUE(sample_value(after, "process_cpu_seconds_total"));
}

TEST_F(AgentMetricsTest, TheStateFollowsTheRunAndReconnectsCountTheirCause) {
  client.Cfg.Token = "tok";
  startRun();
  auto peer = server.wait_peer();
  ASSERT_TRUE(peer);
  handshake(*peer);
  ASSERT_TRUE(ui.wait_line("online"));
  std::string text = Scrape();
  EXPECT_EQ(sample_value(text, stateSeries(kStateOnline)), 1) << text;
  // Together with the online series at 1, a sum of 1 means every other state stands at 0: a change
  // of state has to clear the old one.
  EXPECT_EQ(family_sum(text, "harlune_connection_state"), 1);
  EXPECT_EQ(family_sum(text, "harlune_reconnects_total"), 0);

  // The run then stops in its first backoff sleep, which lasts until sleeps.release(). That holds
  // the reconnecting state still while the text is read, and shows the cause is counted before the
  // next attempt.
  peer->close(1001, "going away");
  sleeps.wait(1);
  text = Scrape();
  EXPECT_EQ(sample_value(text, stateSeries(kStateReconnecting)), 1) << text;
  EXPECT_EQ(sample_value(text, R"(harlune_reconnects_total{cause="server_closed"})"), 1);
  EXPECT_EQ(family_sum(text, "harlune_reconnects_total"), 1);

  sleeps.release();
  // Waiting for the second connection makes sure the stop comes after the retry, not during the
  // sleep.
  auto again = server.wait_peer();
  ASSERT_TRUE(again);
  stop();
  EXPECT_FALSE(result());
  text = Scrape();
  EXPECT_EQ(sample_value(text, stateSeries(kStateOffline)), 1) << text;
  EXPECT_EQ(family_sum(text, "harlune_connection_state"), 1);
}

TEST(AgentMetrics, ReconnectCausesAndServerKindsStayFixedSets) {
  struct CauseCase {
    Error err;
    std::string cause;
  } causes[] = {
      {Error{}, "closed"},
      {errDrainedByServer(), "drained"},
      {retryAfter(std::chrono::seconds(30), Error::with(net::CloseKind{4429, "slow down"}, "closed 4429")), "rate_limited"},
      {Error::with(net::CloseKind{1006, ""}, "closed 1006"), "server_closed"},
      {Error::with(net::HandshakeStatusKind{503, {}, ""}, "handshake: 503"), "refused"},
      {httpStatus(500, "oops"), "refused"},
      {timeout_error("pong timeout"), "timeout"},
      {Error::make("connection reset by peer"), "error"},
  };
  // The kind carried by the error decides, and wrapping matters: a 4429 close inside retryAfter is
  // rate_limited, while a bare 1006 close is server_closed. An error with only a text falls to
  // "error", so messages never become label values.
  for (const CauseCase& c : causes) EXPECT_EQ(ReconnectCause(c.err), c.cause) << c.err.message();

  struct KindCase {
    std::string label, kind;
  } kinds[] = {
      {"Ollama (127.0.0.1:11434)", "Ollama"},
      {"LM Studio (127.0.0.1:1234)", "LM Studio"},
      {"llama.cpp / LocalAI (127.0.0.1:8080)", "llama.cpp / LocalAI"},
      {"model server (10.0.0.2:9000)", "model server"},
      {"Something Else (127.0.0.1:1)", "other"},
      {"", "none"},
  };
  // The address in parentheses is dropped, so a server on another port adds no new series. A name
  // outside the known ones becomes "other" even when the label has the usual shape.
  for (const KindCase& k : kinds) EXPECT_EQ(ProviderKind(k.label), k.kind) << k.label;
}

}  // namespace
}  // namespace harlune::tunnel::testing
