/*
 * Runs a small fleet inside one test. SetUp starts the Redis server, and node() then connects a
 * link to it, starts that link's Keep loop on io_ and builds a store on the link. The test drives
 * the stores through run(), while command() and subscribe() look at Redis directly. keeping_
 * counts the running Keep loops, and TearDown waits for it to reach zero before it destroys the
 * links those loops work on.
 */
#include "fleet/fleet_fixture.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <cstdint>

namespace harlune::relay {

namespace {

using namespace std::chrono_literals;

asio::awaitable<bool> fleetLinkUp(Context ctx, redis::RedisLink& link) {
  for (;;) {
    if (link.Up()) co_return true;
    bool slept = co_await ctx.sleep(5ms);
    if (!slept) co_return false;
  }
}

// Returns quietly when the context ends first, so TearDown has to check the count itself
// afterwards.
asio::awaitable<void> fleetUntilZero(Context ctx, const int& count) {
  while (count > 0) {
    bool slept = co_await ctx.sleep(1ms);
    if (!slept) co_return;
  }
}

// An undecodable payload ends the wait with an error instead of being skipped, so a malformed
// event cannot hide behind a later good one.
asio::awaitable<Result<std::vector<FleetEvent>>> fleetEventsUntil(Context ctx, redis::Subscriber& sub,
                                                                  std::function<bool(const FleetEvent&)> last) {
  std::vector<FleetEvent> seen;
  for (;;) {
    auto msg = co_await sub.Next(ctx);
    if (!msg) co_return fail(msg.error());
    auto event = DecodeFleetEvent(msg->Payload);
    if (!event) co_return fail(Error::make("undecodable event: " + msg->Payload));
    seen.push_back(*event);
    if (last(*event)) co_return seen;
  }
}

}  // namespace

// keep_ is a child of root_, so cancelling it stops the Keep loops and leaves root_ usable for the
// timed wait in TearDown.
FleetTest::FleetTest() : root_(Context::root(io_.get_executor())), keep_(root_.child()) {}

void FleetTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  prefix_ = std::string("fleettest:") + info->test_suite_name() + "." + info->name() + ":";
  ASSERT_TRUE(server_.Start());
}

void FleetTest::TearDown() {
  keep_.cancel();
  EXPECT_TRUE(test::run_async(io_, fleetUntilZero(root_.with_timeout(kLimit), keeping_), kLimit));
  EXPECT_EQ(keeping_, 0) << "a link kept its connection after tear-down";
  nodes_.clear();
  // A stopped io_context runs nothing until it is restarted; poll() then runs the handlers that
  // are ready, without blocking.
  io_.restart();
  io_.poll();
}

redis::RedisOptions FleetTest::redisOptions() const {
  redis::RedisOptions o;
  o.Host = "127.0.0.1";
  o.Port = static_cast<std::uint16_t>(server_.port());
  return o;
}

FleetStore& FleetTest::node(const std::string& id, std::chrono::milliseconds lease) {
  redis::LinkOptions options;
  options.Server = redisOptions();
  auto link = std::make_unique<redis::RedisLink>(io_.get_executor(), options);
  // Raised before the spawn and lowered in the completion handler, which also runs when Keep ends
  // with an exception.
  ++keeping_;
  asio::co_spawn(io_, link->Keep(keep_), [this](std::exception_ptr) { --keeping_; });
  auto up = test::run_async(io_, fleetLinkUp(root_.with_timeout(kLimit), *link), kLimit);
  EXPECT_TRUE(up && *up) << "node " << id << " did not connect to Redis";

  FleetSettings settings;
  settings.NodeID = id;
  // The size is read before the push_back below, so the first node gets port 7400 and the second
  // 7401.
  settings.PeerURL = "https://127.0.0.1:" + std::to_string(7400 + nodes_.size()) + "/";
  settings.Lease = lease;
  settings.KeyPrefix = prefix_;
  auto store = std::make_unique<FleetStore>(*link, settings);
  // Link and store sit behind pointers, so references handed out earlier stay valid when the
  // vector grows. Store is declared after Link and is therefore destroyed first.
  nodes_.push_back(Node{std::move(link), std::move(store)});
  return *nodes_.back().Store;
}

redis::RedisLink& FleetTest::linkOf(const FleetStore& store) {
  auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.Store.get() == &store; });
  EXPECT_NE(it, nodes_.end());
  return *it->Link;
}

redis::RedisReply FleetTest::command(redis::Command cmd) {
  // A test without nodes gets one named "probe", which stays in nodes_ like any other.
  if (nodes_.empty()) node("probe");
  std::string what = cmd.empty() ? "" : cmd.front();
  auto reply = run(nodes_.front().Link->Run(root_, std::move(cmd)));
  if (!reply) {
    ADD_FAILURE() << what << ": " << reply.error().message();
    return {};
  }
  return *reply;
}

std::string FleetTest::key(std::string_view kind, std::string_view name) const {
  return prefix_ + std::string(kind) + ":" + std::string(name);
}

std::unique_ptr<redis::Subscriber> FleetTest::subscribe() {
  std::vector<std::string> channels{prefix_ + "events"};
  auto sub = run(redis::Subscriber::Open(root_, redisOptions(), std::move(channels), std::chrono::seconds(5)));
  if (!sub) {
    ADD_FAILURE() << "subscribe: " << sub.error().message();
    return nullptr;
  }
  return std::move(*sub);
}

Result<std::vector<FleetEvent>> FleetTest::eventsUntil(redis::Subscriber& sub,
                                                       std::function<bool(const FleetEvent&)> last) {
  // Half of kLimit, so this wait ends with its own error before run() gives up.
  return run(fleetEventsUntil(root_.with_timeout(kLimit / 2), sub, std::move(last)));
}

MachineEntry FullEntry(std::string agentID, std::string target, std::string scope, std::string machineID) {
  MachineEntry e;
  e.AgentID = std::move(agentID);
  e.Target = std::move(target);
  e.Scope = std::move(scope);
  e.MachineID = std::move(machineID);
  e.MachineName = "Lab box \"2\" \u00e9";
  e.MaxStreams = 8;
  e.Providers = {
      protocol::Provider{"ollama-1", {"ollama", "openai"}, "Ollama", {{"llama3:8b", true}, {"qwen2:7b", false}}},
      protocol::Provider{"vllm-1", {"openai"}, "vLLM <gpu>", {{"mistral-7b", false}}},
  };
  e.Metrics.TS = 1'720'000'000'123;
  // Fractions such as 12.5, 3.125 and 41.75 are exact in binary, so they can be compared with ==
  // after a round trip.
  e.Metrics.CPUPercent = 12.5;
  e.Metrics.LoadAvg = {0.25, 1.5, 3.125};
  e.Metrics.RAMUsedBytes = 17'179'869'184;  // past 32 bits on purpose
  e.Metrics.RAMTotalBytes = 68'719'476'736;
  e.Metrics.GPUs = {protocol::GPU{"RTX 4090", 87.5, 20'000'000'000, 25'769'803'776}};
  e.Metrics.InFlight = 3;
  e.Metrics.LoadedModels = {"llama3:8b"};
  e.Metrics.TokensPerSec = 41.75;
  e.Metrics.Health = std::string(protocol::kHealthHealthy);
  e.Active = 2;
  e.Draining = true;
  return e;
}

void ExpectSameEntry(const MachineEntry& got, const MachineEntry& want) {
  EXPECT_EQ(got.AgentID, want.AgentID);
  EXPECT_EQ(got.Target, want.Target);
  EXPECT_EQ(got.Scope, want.Scope);
  EXPECT_EQ(got.MachineID, want.MachineID);
  EXPECT_EQ(got.MachineName, want.MachineName);
  EXPECT_EQ(got.MaxStreams, want.MaxStreams);
  EXPECT_EQ(got.Providers, want.Providers);
  EXPECT_EQ(got.Metrics, want.Metrics);
  EXPECT_EQ(got.Active, want.Active);
  EXPECT_EQ(got.Draining, want.Draining);
}

}  // namespace harlune::relay
