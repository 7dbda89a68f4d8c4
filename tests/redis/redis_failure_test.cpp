// A RedisConnection whose server dies, or that its owner closes or drops:
// what waits fails with RedisUnavailableKind, later commands fail at once,
// and the connection's coroutines end.
#include "redis_test_support.hpp"

namespace harlune::redis {
namespace {

using namespace redis_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gathers what the tests expect of a failure on a lost connection: its kind, the server's address
// at the start of the message, and optionally some words after it.
class RedisFailureTest : public RedisTest {
 protected:
  std::string prefix() const { return "redis 127.0.0.1:" + std::to_string(server.port()) + ": "; }

  // Expects `got` to have failed as a connection that is gone.
  template <class T>
  void expectUnavailable(const Result<T>& got, const std::string& words = "") {
    EXPECT_FALSE(got);
    if (!got) expectUnavailableError(got.error(), words);
  }
  void expectUnavailableError(const Error& err, const std::string& words) {
    EXPECT_TRUE(err.as<RedisUnavailableKind>()) << err.message();
    EXPECT_THAT(err.message(), StartsWith(prefix()));
    EXPECT_THAT(err.message(), HasSubstr(words));
  }
};

// Three coroutines wait when the server dies: a command the server is holding, one queued behind
// it, and WaitBroken. All three must be woken by the same loss.
TEST_F(RedisFailureTest, ACrashedServerFailsWhatWaitsAndWhatComesLater) {
  auto done = test::run_async(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await connect(server.url());
    if (!conn) co_return;
    Command blpop{"BLPOP", "queue", "0"};
    Command get{"GET", "x"};
    auto popping = start(executor(), conn->Run(root, blpop));
    auto getting = start(executor(), conn->Run(root, get));
    auto watching = start(executor(), conn->WaitBroken(root));
    // Gives the started coroutines a turn to reach their waits. Without it the server could be
    // killed before the commands were under way, and the test would cover a different case.
    co_await yield_to_loop();
    EXPECT_FALSE(popping->finished.is_set());
    EXPECT_FALSE(getting->finished.is_set());

    server.Kill();
    co_await popping->finished.wait(root);
    co_await getting->finished.wait(root);
    co_await watching->finished.wait(root);
    EXPECT_TRUE(popping->result && getting->result && watching->result);
    if (!popping->result || !getting->result || !watching->result) co_return;
    expectUnavailable(*popping->result);
    expectUnavailable(*getting->result);
    // WaitBroken delivers the error itself and not a Result, so one dereference is enough here.
    EXPECT_TRUE(watching->result->as<RedisUnavailableKind>());
    EXPECT_TRUE(conn->Broken());

    Command ping{"PING"};
    // A broken connection does not reconnect by itself; it keeps failing commands, and a new one
    // has to be opened. That fails too as long as nothing listens on the port.
    auto later = co_await conn->Run(root, ping);
    expectUnavailable(later);
    std::vector<Command> both = {{"PING"}, {"PING"}};
    auto laterPipeline = co_await conn->Pipeline(root, both);
    expectUnavailable(laterPipeline);

    RedisOptions options = options_of(server.url());
    auto refused = co_await RedisConnection::Open(root, options, 5s);
    expectUnavailable(refused, "connection refused");
  }());
  EXPECT_TRUE(done);
  EXPECT_TRUE(drains());
}

TEST_F(RedisFailureTest, CloseAndDestructionFailWhatWaits) {
  auto done = test::run_async(io, [&]() -> asio::awaitable<void> {
    Command blpop{"BLPOP", "queue", "0"};

    auto closed = co_await connect(server.url());
    if (!closed) co_return;
    auto popping = start(executor(), closed->Run(root, blpop));
    co_await yield_to_loop();
    closed->Close();
    co_await popping->finished.wait(root);
    EXPECT_TRUE(popping->result);
    if (popping->result) expectUnavailable(*popping->result, "connection closed");
    EXPECT_TRUE(closed->Broken());
    // Asked after the break, WaitBroken must still give the reason. If it waited for a future
    // break instead, this await on root would not end.
    auto why = co_await closed->WaitBroken(root);
    EXPECT_THAT(why.message(), HasSubstr("connection closed"));

    // The last owner lets go while a command waits: the waiter is told,
    // nothing runs on the freed connection.
    auto dropped = co_await connect(server.url());
    if (!dropped) co_return;
    auto waiting = start(executor(), dropped->Run(root, blpop));
    co_await yield_to_loop();
    // Gives up the test's reference while Run is suspended. The waiting Run must not keep the
    // connection alive, or BLPOP, which has no time limit of its own, would wait on.
    dropped.reset();
    co_await waiting->finished.wait(root);
    EXPECT_TRUE(waiting->result);
    if (waiting->result) expectUnavailable(*waiting->result, "connection closed");

    // The server is still there for others.
    auto another = co_await connect(server.url());
    if (!another) co_return;
    Command ping{"PING"};
    auto pong = co_await another->Run(root, ping);
    // Ending two connections in the middle of a command must leave the server able to serve a new
    // one.
    EXPECT_TRUE(pong && pong->text() == "PONG");
  }());
  EXPECT_TRUE(done);
  EXPECT_TRUE(drains()) << "a connection's coroutine outlived it";
}

}  // namespace
}  // namespace harlune::redis
