#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <thread>

#include "discovery/manager.hpp"
#include "net/http_client.hpp"
#include "support/async_test.hpp"
#include "support/fake_model_servers.hpp"

namespace harlune::discovery {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::ModelServerSpec;
using Names = std::vector<std::string>;

std::string hostPortOf(const test::FakeModelServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }

class ManagerTest : public ::testing::Test {
 protected:
  // A manager that probes only the given loopback ports and manual URLs.
  std::unique_ptr<Manager> make(std::vector<int> ports, std::vector<std::string> manual = {},
                                std::string dialect = {}) {
    Options opts;
    opts.Host = "127.0.0.1";
    opts.Ports = std::move(ports);
    opts.Manual = std::move(manual);
    opts.Dialect = std::move(dialect);
    return NewManager(io.get_executor(), std::move(opts));
  }

  bool scan(Manager& m) {
    auto changed = test::run_async(io, m.Scan(ctx));
    EXPECT_TRUE(changed) << "scan did not finish";
    return changed.value_or(false);
  }

  asio::io_context io;
  Context ctx = Context::root(io.get_executor());
};

TEST_F(ManagerTest, ScanBuildsSortedProvidersWithLabelsAndLoadedModels) {
  test::FakeModelServer ollama(test::ollama_spec({"qwen:7b", "llama3:8b"}, {"qwen:7b"}));
  test::FakeModelServer openai(test::openai_spec({"gpt-oss"}));
  test::FakeModelServer gemini(test::gemini_spec({"gemma-3"}));
  test::FakeModelServer nothing(ModelServerSpec{});
  const int refused = test::refused_port();

  auto m = make({ollama.port(), openai.port(), nothing.port(), refused}, {gemini.base_url() + "/"});
  EXPECT_TRUE(scan(*m));

  auto list = m->Providers();
  ASSERT_EQ(list->size(), 3u);
  for (std::size_t i = 1; i < list->size(); ++i) EXPECT_LT((*list)[i - 1].ID, (*list)[i].ID);

  auto ol = m->Lookup("p-127-0-0-1-" + std::to_string(ollama.port()));
  ASSERT_TRUE(ol);
  EXPECT_EQ(ol->Label, "Ollama (" + hostPortOf(ollama) + ")");
  EXPECT_EQ(ol->BaseURL, ollama.base_url());
  EXPECT_EQ(ol->Dialects, Names{"ollama-native"});
  EXPECT_EQ(ol->Models, (Names{"llama3:8b", "qwen:7b"}));
  EXPECT_EQ(ol->Loaded, Names{"qwen:7b"});
  EXPECT_FALSE(ol->Manual);

  auto oa = m->Lookup("p-127-0-0-1-" + std::to_string(openai.port()));
  ASSERT_TRUE(oa);
  EXPECT_EQ(oa->Label, "model server (" + hostPortOf(openai) + ")");  // a port of our own carries no hint
  EXPECT_TRUE(oa->Loaded.empty());

  auto gm = m->Lookup("p-127-0-0-1-" + std::to_string(gemini.port()));
  ASSERT_TRUE(gm);
  EXPECT_TRUE(gm->Manual);
  EXPECT_EQ(gm->BaseURL, gemini.base_url());
  EXPECT_EQ(gm->Label, "model server (" + hostPortOf(gemini) + ")");
  EXPECT_EQ(gm->Models, Names{"gemma-3"});

  EXPECT_FALSE(m->Lookup("p-nope"));
  EXPECT_EQ(m->LoadedModels(), Names{"qwen:7b"});
}

TEST_F(ManagerTest, OllamaHostCandidateCarriesItsHint) {
  test::FakeModelServer openai(test::openai_spec({"m"}));
  Options opts;
  opts.Ports = std::vector<int>{};
  opts.OllamaHost = "0.0.0.0:" + std::to_string(openai.port());
  auto m = NewManager(io.get_executor(), std::move(opts));
  scan(*m);
  ASSERT_EQ(m->Providers()->size(), 1u);
  EXPECT_EQ(m->Providers()->front().Label, "Ollama (" + hostPortOf(openai) + ")");
  EXPECT_EQ(m->Providers()->front().BaseURL, openai.base_url());
}

TEST_F(ManagerTest, ForcedDialectAppliesToManualURLsOnly) {
  ModelServerSpec both = test::openai_spec({"gpt"});
  both.anthropic = true;
  both.anthropicModels = {"claude"};
  test::FakeModelServer manual(both);
  test::FakeModelServer discovered(both);

  auto m = make({discovered.port()}, {manual.base_url()}, "OpenAI");
  scan(*m);
  auto mp = m->Lookup("p-127-0-0-1-" + std::to_string(manual.port()));
  auto dp = m->Lookup("p-127-0-0-1-" + std::to_string(discovered.port()));
  ASSERT_TRUE(mp && dp);
  EXPECT_EQ(mp->Dialects, Names{"openai"});
  EXPECT_EQ(mp->Models, Names{"gpt"});
  EXPECT_EQ(dp->Dialects, (Names{"openai", "anthropic"}));

  // An unknown forced dialect forces nothing.
  auto loose = make({}, {manual.base_url()}, "klingon");
  scan(*loose);
  ASSERT_EQ(loose->Providers()->size(), 1u);
  EXPECT_EQ(loose->Providers()->front().Dialects, (Names{"openai", "anthropic"}));
}

TEST_F(ManagerTest, ChangesAreJudgedByKeyAndSignalled) {
  test::FakeModelServer ollama(test::ollama_spec({"a", "b"}, {"a", "b"}));
  auto m = make({ollama.port()});
  auto sub = m->Subscribe();

  EXPECT_TRUE(scan(*m));
  EXPECT_TRUE(sub.TryTake());
  EXPECT_FALSE(sub.TryTake());

  // Same servers, loaded models in another order: no change, no signal.
  ollama.set(test::ollama_spec({"a", "b"}, {"b", "a"}));
  EXPECT_FALSE(scan(*m));
  EXPECT_FALSE(sub.TryTake());

  // A newly loaded model is a change.
  ollama.set(test::ollama_spec({"a", "b"}, {"b", "a", "c"}));
  EXPECT_TRUE(scan(*m));
  EXPECT_EQ(m->LoadedModels(), (Names{"a", "b", "c"}));
  auto waited = test::run_async(io, sub.Wait(ctx));
  ASSERT_TRUE(waited);
  EXPECT_TRUE(*waited);

  // The server going away empties the list: also a change.
  ollama.set(ModelServerSpec{});
  EXPECT_TRUE(scan(*m));
  EXPECT_TRUE(m->Providers()->empty());
  EXPECT_FALSE(scan(*m));
}

TEST_F(ManagerTest, SlowSubscriberHoldsOneSignalAndCancelledOnesNone) {
  test::FakeModelServer server(test::openai_spec({"m0"}));
  auto m = make({server.port()});
  auto slow = m->Subscribe();
  std::optional<Subscription> gone = m->Subscribe();
  auto cancelled = m->Subscribe();
  cancelled.Cancel();
  gone.reset();

  for (int i = 1; i <= 3; ++i) {
    server.set(test::openai_spec({"m" + std::to_string(i)}));
    EXPECT_TRUE(scan(*m));
  }
  EXPECT_TRUE(slow.TryTake());
  EXPECT_FALSE(slow.TryTake());
  EXPECT_FALSE(cancelled.TryTake());
}

TEST_F(ManagerTest, WaitWakesOnAChangeAndEndsWithItsContext) {
  test::FakeModelServer server(test::openai_spec({"m"}));
  auto m = make({server.port()});
  auto sub = m->Subscribe();

  // The waiter is asleep before the scan starts (the left operand runs first).
  auto both = [&]() -> asio::awaitable<std::tuple<bool, bool>> {
    co_return co_await (sub.Wait(ctx) && m->Scan(ctx));
  };
  auto got = test::run_async(io, both());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::make_tuple(true, true));

  Context ended = ctx.child();
  ended.cancel();
  auto none = test::run_async(io, sub.Wait(ended));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(ManagerTest, CancelledScanKeepsThePreviousList) {
  test::FakeModelServer server(test::openai_spec({"m"}));
  test::FakeModelServer later(ModelServerSpec{});
  auto m = make({server.port(), later.port()});
  auto sub = m->Subscribe();
  ASSERT_TRUE(scan(*m));
  ASSERT_TRUE(sub.TryTake());
  auto before = m->Providers();
  auto held = m->Lookup(before->front().ID);

  // The second server now hangs; the scan is cancelled while it waits.
  later.set(test::fault_spec(ModelServerSpec::Fault::NoAnswer));
  server.set(test::openai_spec({"m", "new"}));
  const auto seen = later.http().requests();
  Context scanCtx = ctx.child();
  std::thread canceller([&] {
    EXPECT_TRUE(later.http().wait_requests(seen + 1));
    asio::post(io, [&] { scanCtx.cancel(); });
  });
  auto changed = test::run_async(io, m->Scan(scanCtx));
  canceller.join();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(m->Providers(), before);  // the very same published list
  EXPECT_FALSE(sub.TryTake());

  // What was handed out stays valid after later publications.
  later.set(ModelServerSpec{});
  EXPECT_TRUE(scan(*m));
  EXPECT_EQ(held->Models, Names{"m"});
  EXPECT_EQ(m->Providers()->front().Models, (Names{"m", "new"}));
}

// Cancelled through Asio's own mechanism (a cancellation slot, as an `||`
// of awaitables would do) rather than the Context: the probes end by
// exceptions or with cut-short answers, and nothing of that is published.
TEST_F(ManagerTest, ScanCancelledThroughAsioKeepsThePreviousList) {
  test::FakeModelServer server(test::openai_spec({"m"}));
  test::FakeModelServer later(test::openai_spec({"x"}));
  auto m = make({server.port(), later.port()});
  auto sub = m->Subscribe();
  ASSERT_TRUE(scan(*m));
  ASSERT_TRUE(sub.TryTake());
  auto before = m->Providers();
  ASSERT_EQ(before->size(), 2u);

  later.set(test::fault_spec(ModelServerSpec::Fault::NoAnswer));
  const auto seen = later.http().requests();
  asio::cancellation_signal stop;
  std::thread canceller([&] {
    EXPECT_TRUE(later.http().wait_requests(seen + 1));
    asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  });
  auto changed = test::run_async(io, [&]() -> asio::awaitable<bool> {
    auto [thrown, result] = co_await asio::co_spawn(
        io, m->Scan(ctx), asio::bind_cancellation_slot(stop.slot(), asio::as_tuple(asio::use_awaitable)));
    EXPECT_FALSE(thrown);
    co_return result;
  }());
  canceller.join();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(m->Providers(), before);  // the very same published list
  EXPECT_FALSE(sub.TryTake());
}

TEST_F(ManagerTest, SilentCandidateEndsAtItsDeadline) {
  test::FakeModelServer silent(test::fault_spec(ModelServerSpec::Fault::NoAnswer));
  test::FakeModelServer answering(test::openai_spec({"m"}));
  Options opts;
  opts.Ports = std::vector<int>{silent.port(), answering.port()};
  opts.Timeout = 150ms;
  auto m = NewManager(io.get_executor(), std::move(opts));
  EXPECT_EQ(m->options().Timeout, 150ms);
  EXPECT_TRUE(scan(*m));
  ASSERT_EQ(m->Providers()->size(), 1u);
  EXPECT_EQ(m->Providers()->front().BaseURL, answering.base_url());
  // Each probe of the hung server waited out the request limit until the
  // candidate's deadline (four limits) cut the detection short.
  EXPECT_GE(silent.http().requests(), 1u);
  EXPECT_LE(silent.http().requests(), 4u);
}

TEST_F(ManagerTest, GivenClientIsUsedAndDefaultsAreFilled) {
  test::FakeModelServer server(test::openai_spec({"m"}));
  auto client = std::make_shared<net::HttpClient>(io.get_executor());
  Options opts;
  opts.Ports = std::vector<int>{server.port()};
  opts.Client = client;
  auto m = NewManager(io.get_executor(), std::move(opts));
  EXPECT_EQ(m->options().Timeout, DefaultProbeTimeout);
  EXPECT_EQ(m->options().Host, "127.0.0.1");
  scan(*m);
  EXPECT_GT(client->connections_opened(), 0u);
}

TEST_F(ManagerTest, RunRescansOnEveryTickUntilTheContextEnds) {
  test::FakeModelServer server(test::openai_spec({"m"}));
  auto m = make({server.port()});
  std::vector<std::chrono::milliseconds> waits;
  Context runCtx = ctx.child();
  m->Sleep = [&](Context c, std::chrono::milliseconds d) -> asio::awaitable<bool> {
    waits.push_back(d);
    if (waits.size() <= 3) co_return true;  // three ticks, then the run is stopped
    runCtx.cancel();
    co_return !c.done();
  };
  const auto before = server.http().requests();
  ASSERT_TRUE(test::run_async(io, m->Run(runCtx, 30s)));
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(4, 30s));
  // Each of the three scans asked /api/tags, /v1/models (twice) and /v1beta/models.
  EXPECT_EQ(server.http().requests() - before, 3u * 4u);
  EXPECT_EQ(m->Providers()->size(), 1u);
}

}  // namespace
}  // namespace harlune::discovery
