// Subscriber against a real redis-server: messages published by another
// connection arrive in order, a waiter can give up, and a lost server
// ends the subscription.
#include "redis_test_support.hpp"

namespace harlune::redis {
namespace {

using namespace redis_test;
using ::testing::HasSubstr;

class RedisSubscriberTest : public RedisTest {};

TEST_F(RedisSubscriberTest, ReceivesWhatOthersPublishUntilTheServerDies) {
  // The length keeps the zero byte inside the payload: x, zero, y and the line end make 5 bytes.
  const std::string binary("x\0y\r\n", 5);
  auto done = test::run_async(io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> channels = {"news", "alerts"};
    RedisOptions options = options_of(server.url());
    auto opened = co_await Subscriber::Open(root, options, channels, 5s);
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) co_return;
    std::unique_ptr<Subscriber> sub = std::move(*opened);
    auto publisher = co_await connect(server.url());
    if (!publisher) co_return;

    // Open returned once both subscriptions were confirmed, so each
    // PUBLISH already reaches exactly one subscriber.
    struct Published {
      std::string channel, payload;
      std::int64_t receivers;
    };
    // PUBLISH answers with the number of subscribers reached, so "elsewhere" must give 0. The
    // others alternate between the two subscribed channels, to show that one common order is kept
    // across them.
    const std::vector<Published> published = {
        {"news", "first", 1}, {"elsewhere", "nobody hears this", 0}, {"alerts", binary, 1}, {"news", "second", 1}};
    // Everything is published before the first Next, so messages that arrive while nobody waits
    // must be kept and handed out later in order.
    for (const auto& p : published) {
      Command publish{"PUBLISH", p.channel, p.payload};
      auto got = co_await publisher->Run(root, publish);
      EXPECT_TRUE(got && got->integer() == p.receivers) << p.channel;
    }
    for (const auto& p : published) {
      // The unheard message is left out of the expected order; had it been delivered after all,
      // the following comparison would fail.
      if (p.receivers == 0) continue;
      auto message = co_await sub->Next(root);
      EXPECT_TRUE(message) << message.error().message();
      if (!message) co_return;
      EXPECT_EQ(message->Channel, p.channel);
      EXPECT_EQ(message->Payload, p.payload);
    }

    // A Next whose context ends returns its cause; the next one still works.
    Context impatient = root.child();
    // Posted, so that the cancel comes from the event loop once Next is waiting.
    asio::post(executor(), [impatient] { impatient.cancel(Error::make("stopped listening")); });
    auto none = co_await sub->Next(impatient);
    EXPECT_TRUE(!none && none.error().message() == "stopped listening");
    Command publish{"PUBLISH", "alerts", "third"};
    auto sent = co_await publisher->Run(root, publish);
    // Still one receiver: giving up on a Next did not end the subscription.
    EXPECT_TRUE(sent && sent->integer() == 1);
    auto third = co_await sub->Next(root);
    EXPECT_TRUE(third && third->Payload == "third");

    auto waiting = start(executor(), sub->Next(root));
    // Lets Next reach its wait before the server is killed, so the loss has to wake a waiting
    // reader.
    co_await yield_to_loop();
    server.Kill();
    co_await waiting->finished.wait(root);
    EXPECT_TRUE(waiting->result);
    if (!waiting->result) co_return;
    EXPECT_FALSE(*waiting->result);
    if (*waiting->result) co_return;
    EXPECT_TRUE(waiting->result->error().as<RedisUnavailableKind>()) << waiting->result->error().message();
    // The loss is lasting: a later Next fails with the same kind instead of waiting for messages
    // that cannot come.
    auto after = co_await sub->Next(root);
    EXPECT_TRUE(!after && after.error().as<RedisUnavailableKind>());
  }());
  EXPECT_TRUE(done);
  EXPECT_TRUE(drains());
}

TEST_F(RedisSubscriberTest, ASubscriptionRefusedByTheServerFailsTheOpening) {
  test::RedisServer secured({.password = "subpass1"});
  ASSERT_TRUE(secured.Start());
  auto done = test::run_async(io, [&]() -> asio::awaitable<void> {
    // Refused with one error for all the channels.
    std::vector<std::string> channels = {"news", "alerts"};
    RedisOptions withoutPassword = options_of("redis://127.0.0.1:" + std::to_string(secured.port()));
    // RedisConnection::Open succeeds without a password, since it meets no refusal until a command
    // is sent. Opening a Subscriber includes the SUBSCRIBE, so here the refusal fails the opening.
    auto refused = co_await Subscriber::Open(root, withoutPassword, channels, 5s);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_TRUE(refused.error().as<RedisUnavailableKind>());
      // A granted SUBSCRIBE is confirmed once per channel, but this error stands alone. Waiting
      // for a second reply would end in a timeout instead of this message.
      EXPECT_THAT(refused.error().message(), HasSubstr("SUBSCRIBE: NOAUTH"));
    }
    RedisOptions withPassword = options_of(secured.url());
    auto allowed = co_await Subscriber::Open(root, withPassword, channels, 5s);
    EXPECT_TRUE(allowed) << allowed.error().message();

    std::vector<std::string> noChannels;
    auto nothing = co_await Subscriber::Open(root, withPassword, noChannels, 5s);
    // An empty channel list fails although the password is right, so no Subscriber exists that has
    // nothing to listen to.
    EXPECT_FALSE(nothing);
  }());
  EXPECT_TRUE(done);
  EXPECT_TRUE(drains());
}

}  // namespace
}  // namespace harlune::redis
