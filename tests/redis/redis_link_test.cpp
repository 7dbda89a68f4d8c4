// RedisLink against a real redis-server that goes away and comes back:
// commands fail at once while it is down, the link reconnects after the
// restart and OnConnected writes back what the server lost.
#include "base/notifier.hpp"
#include "redis/redis_link.hpp"
#include "redis_test_support.hpp"

namespace harlune::redis {
namespace {

using namespace redis_test;
using ::testing::HasSubstr;

class RedisLinkTest : public RedisTest {
 protected:
  // The short MaxBackoff keeps retries close together, so a restarted server is found well within
  // the time waitUntil allows. The callback captures the fixture, which outlives the link because
  // each test holds its link as a local.
  LinkOptions linkOptions() {
    LinkOptions o;
    o.Server = options_of(server.url());
    o.ConnectTimeout = 5s;
    o.MaxBackoff = 100ms;
    // Called with an empty Error when an attempt succeeds, so a test reads "!attempts.back()" as
    // connected. The outcome is stored before the notification, so a woken waiter already finds
    // it.
    o.OnAttempt = [this](const Error& outcome) {
      attempts.push_back(outcome);
      changed.notify();
    };
    return o;
  }

  // Waits (at most 20 s) until `done` holds; it is checked after every
  // attempt and every OnConnected. `done` is a named local of the caller:
  // no temporary inside a co_await expression.
  asio::awaitable<bool> waitUntil(const std::function<bool()>& done) {
    // One limit for the whole loop: being woken many times does not extend the 20 seconds.
    Context bounded = root.with_timeout(20s);
    while (!done()) {
      bool woke = co_await changed.wait(bounded);
      // When the time is up the condition is checked once more, as it may have come true since the
      // last look.
      if (!woke) co_return done();
    }
    co_return true;
  }

  std::vector<Error> attempts;
  Notifier changed{io.get_executor()};
};

TEST_F(RedisLinkTest, FailsFastWhileDownAndComesBackAfterARestart) {
  RedisLink link(executor(), linkOptions());
  int connects = 0;
  // Runs for each new connection and writes the running count, so the stored value tells which
  // connection wrote it: "1" after the first, "2" after the restart. It uses the link itself,
  // which must therefore accept commands while this callback runs.
  link.OnConnected([&](Context ctx) -> asio::awaitable<void> {
    ++connects;
    Command restore{"SET", "restored", std::to_string(connects)};
    auto written = co_await link.Run(ctx, restore);
    EXPECT_TRUE(written) << written.error().message();
    changed.notify();
  });
  // The link names its server by URL and database, unlike RedisConnection, which uses host and
  // port.
  const std::string notConnected = "redis redis://127.0.0.1:" + std::to_string(server.port()) + "/0: not connected";

  auto done = test::run_async(
      io,
      [&]() -> asio::awaitable<void> {
        Command ping{"PING"};
        // Keep is not running yet. Run neither connects by itself nor waits for a connection, but
        // fails at once.
        auto before = co_await link.Run(root, ping);
        EXPECT_TRUE(!before && before.error().as<RedisUnavailableKind>() && before.error().message() == notConnected);

        Context keepCtx = root.child();
        auto keeping = start(executor(), link.Keep(keepCtx));
        std::function<bool()> upCheck = [&] { return connects == 1; };
        bool up = co_await waitUntil(upCheck);
        EXPECT_TRUE(up);
        EXPECT_TRUE(link.Up());
        Command get{"GET", "restored"};
        auto first = co_await link.Run(root, get);
        EXPECT_TRUE(first && first->text() == "1");
        // Written once by the test and not by OnConnected, so after the restart it must be gone
        // while "restored" is back.
        Command set{"SET", "lost", "on restart"};
        auto stored = co_await link.Run(root, set);
        EXPECT_TRUE(stored);

        server.Kill();
        // The first attempt succeeded, so a second one that failed means the loss was noticed and
        // a reconnect was tried: for example success, then connection refused.
        std::function<bool()> noticedCheck = [&] { return attempts.size() >= 2 && attempts.back(); };
        bool noticed = co_await waitUntil(noticedCheck);
        EXPECT_TRUE(noticed);
        EXPECT_FALSE(link.Up());
        auto down = co_await link.Run(root, ping);
        EXPECT_TRUE(!down && down.error().as<RedisUnavailableKind>() && down.error().message() == notConnected);
        std::vector<Command> pair = {{"PING"}, {"PING"}};
        auto downPipeline = co_await link.Pipeline(root, pair);
        EXPECT_TRUE(!downPipeline && downPipeline.error().as<RedisUnavailableKind>());
        if (!attempts.empty() && attempts.back()) {
          EXPECT_THAT(attempts.back().message(), HasSubstr("connection refused"));
        }

        // The link still has the options it was built with, so the server must come back on the
        // same port to be found.
        EXPECT_TRUE(server.Start());
        std::function<bool()> backCheck = [&] { return connects == 2; };
        bool back = co_await waitUntil(backCheck);
        EXPECT_TRUE(back);
        auto second = co_await link.Run(root, get);
        EXPECT_TRUE(second && second->text() == "2") << "OnConnected did not write to the new server";
        Command getLost{"GET", "lost"};
        auto lost = co_await link.Run(root, getLost);
        EXPECT_TRUE(lost && lost->nil()) << "still talking to the old server";
        auto piped = co_await link.Pipeline(root, pair);
        EXPECT_TRUE(piped && piped->size() == 2);

        // Ending Keep also takes the connection down: Up turns false, and Run fails with the same
        // message as before the start.
        keepCtx.cancel();
        co_await keeping->finished.wait(root);
        EXPECT_FALSE(link.Up());
        auto after = co_await link.Run(root, ping);
        EXPECT_TRUE(!after && after.error().message() == notConnected);
      }(),
      60s);
  EXPECT_TRUE(done);
  ASSERT_FALSE(attempts.empty());
  // The record must begin and end with a success and hold a failure between them. Cancelling Keep
  // may therefore not add a failed attempt at the end.
  EXPECT_FALSE(attempts.front()) << attempts.front().message();
  EXPECT_FALSE(attempts.back()) << attempts.back().message();
  EXPECT_TRUE(std::any_of(attempts.begin(), attempts.end(),
                          [](const Error& e) { return e && e.as<RedisUnavailableKind>(); }));
  EXPECT_EQ(connects, 2);
  EXPECT_TRUE(drains());
}

TEST_F(RedisLinkTest, KeepsTryingWhileTheServerIsNotThereYet) {
  server.Stop();
  RedisLink link(executor(), linkOptions());
  auto done = test::run_async(
      io,
      [&]() -> asio::awaitable<void> {
        Context keepCtx = root.child();
        auto keeping = start(executor(), link.Keep(keepCtx));
        // Two failures show that Keep goes on after the first one, even though it has not yet been
        // connected.
        std::function<bool()> failedTwiceCheck = [&] { return attempts.size() >= 2; };
        bool failedTwice = co_await waitUntil(failedTwiceCheck);
        EXPECT_TRUE(failedTwice);
        EXPECT_FALSE(link.Up());
        EXPECT_TRUE(server.Start());
        std::function<bool()> upCheck = [&] { return !attempts.empty() && !attempts.back(); };
        bool up = co_await waitUntil(upCheck);
        EXPECT_TRUE(up);
        EXPECT_TRUE(link.Up());
        keepCtx.cancel();
        co_await keeping->finished.wait(root);
      }(),
      60s);
  EXPECT_TRUE(done);
  EXPECT_TRUE(drains());
}

TEST_F(RedisLinkTest, DestroyingTheLinkEndsKeep) {
  auto link = std::make_unique<RedisLink>(executor(), linkOptions());
  auto done = test::run_async(io, [&]() -> asio::awaitable<void> {
    auto keeping = start(executor(), link->Keep(root));
    std::function<bool()> upCheck = [&] { return !attempts.empty() && !attempts.back(); };
    bool up = co_await waitUntil(upCheck);
    EXPECT_TRUE(up);
    // Keep runs on root, which this test does not cancel, so only the destruction can end it. The
    // link is held by a unique_ptr to allow this while Keep is suspended.
    link.reset();
    co_await keeping->finished.wait(root);
    EXPECT_TRUE(keeping->result && *keeping->result);
  }());
  EXPECT_TRUE(done);
  EXPECT_TRUE(drains()) << "Keep or its connection outlived the link";
}

}  // namespace
}  // namespace harlune::redis
