// RedisConnection against a real redis-server: replies of every kind,
// pipelining from many coroutines, a waiter that gives up, AUTH and SELECT,
// TLS, and the time limit of the opening.
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <set>

#include "redis_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace harlune::redis {
namespace {

using namespace redis_test;
using Type = RedisReply::Type;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class RedisConnectionTest : public RedisTest {};

TEST_F(RedisConnectionTest, RepliesOfEveryKindComeBackAsValues) {
  // The explicit length keeps the zero byte at index 1, where a plain literal would end; 14 takes
  // in the 13 characters and the closing zero. The line ends and the "$3" and "*1" look like
  // protocol framing, so a reader that scanned for them instead of counting bytes would cut the
  // value short.
  const std::string binary("a\0b\r\n$3\r\n*1\r\n", 14);
  // Each step checks all three fields of the reply, so the defaults matter: a step that gives no
  // integer also requires Integer to be 0, and an integer reply must leave Text empty.
  struct Step {
    Command command;
    Type kind;
    std::string text;
    std::int64_t integer = 0;
  };
  // The steps share one connection and build on each other, so their order counts. INCR on the
  // absent "n" gives 1, INCRBY 41 then gives 42, and EXISTS counts "greeting" and "n" but not
  // "missing", which gives 2.
  const std::vector<Step> steps = {
      {{"SET", "greeting", "hello"}, Type::Status, "OK"},
      {{"GET", "greeting"}, Type::String, "hello"},
      {{"GET", "missing"}, Type::Nil, ""},
      {{"INCR", "n"}, Type::Integer, "", 1},
      {{"INCRBY", "n", "41"}, Type::Integer, "", 42},
      {{"SET", "bin", binary}, Type::Status, "OK"},
      {{"GET", "bin"}, Type::String, binary},
      {{"SET", "", "empty key"}, Type::Status, "OK"},
      {{"GET", ""}, Type::String, "empty key"},
      {{"EXISTS", "greeting", "missing", "n"}, Type::Integer, "", 2},
  };
  // The coroutine reaches its captures through the lambda object, a temporary that dies at the end
  // of this statement, so it has to be finished when run_async returns. Inside it the checks are
  // EXPECT_* followed by co_return, because ASSERT_* contains a plain return, which a coroutine
  // may not have.
  auto done = test::run_async(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await connect(server.url());
    if (!conn) co_return;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.command.front());
      auto got = co_await conn->Run(root, step.command);
      EXPECT_TRUE(got) << got.error().message();
      if (!got) continue;
      EXPECT_EQ(got->Kind, step.kind);
      EXPECT_EQ(got->Text, step.text);
      EXPECT_EQ(got->Integer, step.integer);
    }

    // Arrays, nested and empty.
    Command push{"RPUSH", "list", "a", "b", "c"};
    // The command is a named local, so it lives until the await is over, whichever way Run takes
    // its argument.
    auto pushed = co_await conn->Run(root, push);
    EXPECT_TRUE(pushed && pushed->integer() == 3);
    Command range{"LRANGE", "list", "0", "-1"};
    auto items = co_await conn->Run(root, range);
    EXPECT_TRUE(items && items->Kind == Type::Array);
    if (items) {
      std::vector<std::string> texts;
      for (const auto& item : items->Items) texts.push_back(item.Text);
      EXPECT_THAT(texts, ::testing::ElementsAre("a", "b", "c"));
    }
    Command add{"XADD", "stream", "1-1", "field", "value"};
    auto added = co_await conn->Run(root, add);
    EXPECT_TRUE(added && added->text() == "1-1");
    Command xrange{"XRANGE", "stream", "-", "+"};
    auto entries = co_await conn->Run(root, xrange);
    // XRANGE answers with a list of entries, and an entry is its id followed by a flat list of
    // fields and values. Here that is [["1-1", ["field", "value"]]], so "value" sits at
    // Items[0].Items[1].Items[1]. The size checks come first and stop the && chain before an index
    // could go out of range.
    EXPECT_TRUE(entries && entries->Items.size() == 1 && entries->Items[0].Items.size() == 2 &&
                entries->Items[0].Items[0].text() == "1-1" && entries->Items[0].Items[1].Items.size() == 2 &&
                entries->Items[0].Items[1].Items[1].text() == "value");
    // A range over a key that does not exist is an empty array, which must stay distinct from the
    // Nil that GET returns for such a key.
    Command none{"LRANGE", "nothing", "0", "-1"};
    auto empty = co_await conn->Run(root, none);
    EXPECT_TRUE(empty && empty->Kind == Type::Array && empty->Items.empty());

    // A value larger than any single read.
    std::string big(3 * 1024 * 1024 + 7, '\0');
    // The value has 3145735 bytes, and its letters repeat every 26. A lost block of 4096 bytes
    // would shift everything after it by 14 letters (4096 mod 26), so the comparison below notices
    // dropped blocks as well as damaged ones.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    Command setBig{"SET", "big", big};
    auto stored = co_await conn->Run(root, setBig);
    EXPECT_TRUE(stored);
    Command getBig{"GET", "big"};
    auto fetched = co_await conn->Run(root, getBig);
    EXPECT_TRUE(fetched && fetched->Text == big);

    // Error replies are errors of their own kind; the connection goes on.
    Command notNumber{"INCR", "greeting"};
    // "greeting" still holds "hello" from the steps above, so the server refuses to count it up.
    // Run turns such a reply into a failed result whose message is "redis: " and the server's own
    // words.
    auto refused = co_await conn->Run(root, notNumber);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_TRUE(refused.error().as<RedisErrorKind>());
      EXPECT_FALSE(refused.error().as<RedisUnavailableKind>());
      EXPECT_EQ(refused.error().message(), "redis: ERR value is not an integer or out of range");
    }
    Command unknown{"NOSUCHCOMMAND", "x"};
    auto unknownReply = co_await conn->Run(root, unknown);
    EXPECT_FALSE(unknownReply);
    if (!unknownReply) {
      EXPECT_THAT(unknownReply.error().message(), HasSubstr("unknown command"));
    }
    // An empty command is refused before anything is sent.
    Command emptyCommand;
    auto nothing = co_await conn->Run(root, emptyCommand);
    EXPECT_FALSE(nothing);
    if (!nothing) {
      // The refusal concerns the command and not the connection, so it must not look like a lost
      // server to a caller that tells the kinds apart.
      EXPECT_FALSE(nothing.error().as<RedisUnavailableKind>());
    }
    Command again{"GET", "greeting"};
    // After two error replies and one command that was not sent, this reply must still belong to
    // this command. If either side had counted one reply too many or too few, the text would be
    // that of a neighbour or the wait would not end.
    auto still = co_await conn->Run(root, again);
    EXPECT_TRUE(still && still->text() == "hello");
    EXPECT_FALSE(conn->Broken());
  }());
  EXPECT_TRUE(done);
  // conn was a local of the coroutine and is gone by now, so work still pending on io at this
  // point would have outlived its connection.
  EXPECT_TRUE(drains());
}

// Run reports an error reply as a failed result, but Pipeline cannot do that without losing the
// other replies. It succeeds as a whole and leaves the error in its place: "p" goes from 1 to 2,
// LPUSH on a string is refused at index 2, and the GET after it still reads "2".
TEST_F(RedisConnectionTest, APipelineKeepsErrorRepliesAmongItsReplies) {
  auto done = test::run_async(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await connect(server.url());
    if (!conn) co_return;
    std::vector<Command> commands = {
        {"SET", "p", "1"}, {"INCR", "p"}, {"LPUSH", "p", "x"}, {"GET", "p"}, {"GET", "nothing"}};
    auto got = co_await conn->Pipeline(root, commands);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) co_return;
    EXPECT_EQ(got->size(), 5u);
    // The fixed indexes below need five replies, so a wrong count ends the coroutine after it has
    // been reported.
    if (got->size() != 5) co_return;
    EXPECT_EQ((*got)[0].text(), "OK");
    EXPECT_EQ((*got)[1].integer(), 2);
    EXPECT_TRUE((*got)[2].error());
    EXPECT_THAT((*got)[2].Text, StartsWith("WRONGTYPE"));
    EXPECT_EQ((*got)[3].text(), "2");
    EXPECT_TRUE((*got)[4].nil());

    std::vector<Command> noCommands;
    auto none = co_await conn->Pipeline(root, noCommands);
    // A pipeline of no commands succeeds with no replies, in contrast to an empty command given to
    // Run, which fails.
    EXPECT_TRUE(none && none->empty());
  }());
  EXPECT_TRUE(done);
}

// One coroutine's INCRs, one at a time or `batch` per pipeline; the values
// it saw go to `seen`.
asio::awaitable<void> countUp(std::shared_ptr<RedisConnection> conn, Context ctx, int total, int batch,
                              std::vector<std::int64_t>* seen) {
  // total has to be a multiple of batch, or the last round would send more than total: 50 by 10
  // makes five rounds, while 50 by 20 would send 60. conn and ctx are taken by value and live in
  // the coroutine, but seen is a bare pointer and must outlive it.
  for (int done = 0; done < total; done += batch) {
    if (batch == 1) {
      Command incr{"INCR", "counter"};
      auto got = co_await conn->Run(ctx, incr);
      EXPECT_TRUE(got) << got.error().message();
      if (!got) co_return;
      // A reply that is not an integer is recorded as -1 instead of being skipped, so it shows up
      // as a wrong smallest value in the test below.
      seen->push_back(got->integer().value_or(-1));
      continue;
    }
    std::vector<Command> commands(static_cast<std::size_t>(batch), Command{"INCR", "counter"});
    auto got = co_await conn->Pipeline(ctx, commands);
    EXPECT_TRUE(got) << got.error().message();
    // Returning early leaves seen short, which the caller's size check reports.
    if (!got) co_return;
    for (const auto& reply : *got) seen->push_back(reply.integer().value_or(-1));
  }
}

// INCR gives out every number once, so a number identifies the command it answered. Four
// coroutines of 50 commands share one connection, and together they must see exactly 1 to 200,
// each in rising order.
TEST_F(RedisConnectionTest, CommandsFromManyCoroutinesEachGetTheirOwnReplyInOrder) {
  constexpr int kPerCoroutine = 50;
  const std::vector<int> batches = {1, 1, 5, 10};  // Run, Run, Pipeline of 5, Pipeline of 10
  auto done = test::run_async(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await connect(server.url());
    if (!conn) co_return;
    // Sized before the coroutines start, because they hold pointers to its elements and growing it
    // later would move them.
    std::vector<std::vector<std::int64_t>> seen(batches.size());
    std::vector<std::shared_ptr<Started<bool>>> running;
    for (std::size_t i = 0; i < batches.size(); ++i) {
      running.push_back(start(executor(), countUp(conn, root, kPerCoroutine, batches[i], &seen[i])));
    }
    // All four must end before seen is read, and before it goes out of scope while they could
    // still write to it.
    for (auto& one : running) co_await one->finished.wait(root);

    std::set<std::int64_t> all;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE("coroutine " + std::to_string(i));
      EXPECT_EQ(seen[i].size(), static_cast<std::size_t>(kPerCoroutine));
      // Finds the first neighbours where the left is not smaller than the right, so reaching the
      // end means strictly rising: 3, 7, 9 passes, and 3, 7, 7 stops at the two sevens.
      EXPECT_EQ(std::adjacent_find(seen[i].begin(), seen[i].end(), std::greater_equal<>()), seen[i].end())
          << "replies out of order";
      all.insert(seen[i].begin(), seen[i].end());
    }
    const auto total = static_cast<std::int64_t>(kPerCoroutine * batches.size());
    // Duplicates collapse in the set, so a number seen twice leaves fewer than 200. With 200
    // distinct numbers, the smallest 1 and the largest 200, no gap is possible.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(total)) << "a reply went to two commands";
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), total);
  }());
  EXPECT_TRUE(done);
  EXPECT_TRUE(drains());
}

// Two connections are needed: one is held up by BLPOP with a GET queued behind it, and the other
// pushes the item that frees it and asks the server what it has seen.
TEST_F(RedisConnectionTest, AWaiterThatGivesUpReturnsAtOnceAndTheNextCommandGetsItsOwnReply) {
  auto done = test::run_async(io, [&]() -> asio::awaitable<void> {
    auto blocked = co_await connect(server.url());
    auto helper = co_await connect(server.url());
    if (!blocked || !helper) co_return;
    std::vector<Command> setup = {{"SET", "a", "value of a"}, {"SET", "b", "value of b"}};
    auto set = co_await helper->Pipeline(root, setup);
    EXPECT_TRUE(set);

    // BLPOP holds the connection until something is pushed, so the GET
    // queued behind it waits for as long as the test wants.
    Command blpop{"BLPOP", "queue", "0"};
    auto popping = start(executor(), blocked->Run(root, blpop));
    // A context of its own, so that cancelling it ends the GET while the BLPOP on root goes on
    // waiting.
    Context getCtx = root.child();
    Command getA{"GET", "a"};
    auto getting = start(executor(), blocked->Run(getCtx, getA));
    // Posted instead of called here, so the cancel comes from the event loop while this coroutine
    // waits, after the GET has had its turn to be sent. The count of GET calls further down
    // depends on that order.
    asio::post(executor(), [getCtx] { getCtx.cancel(Error::make("caller gave up")); });
    co_await getting->finished.wait(root);
    // There are two layers to open: the outer one tells whether the coroutine delivered a result,
    // the inner one whether the command succeeded.
    EXPECT_TRUE(getting->result && !*getting->result);
    if (getting->result && !*getting->result) {
      EXPECT_EQ(getting->result->error().message(), "caller gave up");
    }
    EXPECT_FALSE(popping->finished.is_set()) << "BLPOP answered before anything was pushed";
    // Giving up concerns one waiter; the connection has to stay usable, as the BLPOP is still
    // waiting on it.
    EXPECT_FALSE(blocked->Broken());

    Command push{"LPUSH", "queue", "item"};
    auto pushed = co_await helper->Run(root, push);
    EXPECT_TRUE(pushed);
    co_await popping->finished.wait(root);
    EXPECT_TRUE(popping->result && *popping->result);
    if (popping->result && *popping->result) {
      const RedisReply& popped = **popping->result;
      // BLPOP answers with the key and then the value, so Items[0] is "queue" and Items[1] the
      // item.
      EXPECT_TRUE(popped.Items.size() == 2 && popped.Items[1].text() == "item");
    }
    // The dropped GET's reply came and went; this one gets its own.
    Command getB{"GET", "b"};
    // "a" and "b" hold different values so that a mix-up can be seen: if the reply to the
    // abandoned GET had not been taken off the stream and dropped, this command would receive
    // "value of a".
    auto b = co_await blocked->Run(root, getB);
    EXPECT_TRUE(b && b->text() == "value of b") << (b ? b->Text : b.error().message());
    // Both GETs reached the server: the one that gave up was on the wire.
    Command stats{"INFO", "commandstats"};
    auto info = co_await helper->Run(root, stats);
    EXPECT_TRUE(info);
    if (info) {
      // The two calls are the abandoned GET and the one for "b"; helper sends no GET itself. The
      // comma after the 2 keeps a count such as 20 from matching, and the check has to stand
      // before any further GET.
      EXPECT_THAT(info->Text, HasSubstr("cmdstat_get:calls=2,"));
    }
    // A context that has ended sends nothing.
    Context ended = root.child();
    ended.cancel(Error::make("already over"));
    Command getAgain{"GET", "a"};
    auto late = co_await blocked->Run(ended, getAgain);
    EXPECT_TRUE(!late && late.error().message() == "already over");
  }());
  EXPECT_TRUE(done);
  EXPECT_TRUE(drains());
}

TEST_F(RedisConnectionTest, SelectsTheDatabaseOfTheURL) {
  auto done = test::run_async(io, [&]() -> asio::awaitable<void> {
    // The number in the URL's path is the database index, so these two connections reach separate
    // key spaces on one server.
    const std::string thirdURL = server.url() + "/3", firstURL = server.url() + "/0";
    auto third = co_await connect(thirdURL);
    auto first = co_await connect(firstURL);
    if (!third || !first) co_return;
    Command set{"SET", "where", "three"};
    auto stored = co_await third->Run(root, set);
    EXPECT_TRUE(stored);
    Command get{"GET", "where"};
    auto inThree = co_await third->Run(root, get);
    EXPECT_TRUE(inThree && inThree->text() == "three");
    auto inZero = co_await first->Run(root, get);
    // The same GET finds nothing in database 0. Had the index been ignored, both connections would
    // have read "three".
    EXPECT_TRUE(inZero && inZero->nil());

    // The server has no database 99 and refuses the SELECT. Because this happens while opening,
    // the server's ERR reply comes back as RedisUnavailableKind, with the address and the failed
    // step in front of it.
    RedisOptions noSuchDatabase = options_of(server.url() + "/99");
    auto beyond = co_await RedisConnection::Open(root, noSuchDatabase, 5s);
    EXPECT_FALSE(beyond);
    if (!beyond) {
      EXPECT_TRUE(beyond.error().as<RedisUnavailableKind>());
      EXPECT_THAT(beyond.error().message(),
                  StartsWith("redis 127.0.0.1:" + std::to_string(server.port()) + ": SELECT 99: ERR"));
    }
  }());
  EXPECT_TRUE(done);
  EXPECT_TRUE(drains());
}

TEST_F(RedisConnectionTest, AuthenticatesAndNeverShowsThePassword) {
  test::RedisServer secured({.password = "s3cretpass"});
  ASSERT_TRUE(secured.Start());
  const std::string at = "@127.0.0.1:" + std::to_string(secured.port());
  struct Case {
    std::string url;
    std::string error;  // empty: opens and serves
  };
  // The first two URLs log in as the same user, since a password without a name belongs to Redis's
  // "default" user. An unknown user gets the same WRONGPASS as a wrong password.
  const std::vector<Case> cases = {
      {"redis://:s3cretpass" + at, ""},
      {"redis://default:s3cretpass" + at, ""},
      {"redis://:wrongpass99" + at, "authentication failed: WRONGPASS"},
      {"redis://nobody:s3cretpass" + at, "authentication failed: WRONGPASS"},
  };
  auto done = test::run_async(io, [&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url);
      RedisOptions options = options_of(c.url);
      auto opened = co_await RedisConnection::Open(root, options, 5s);
      if (c.error.empty()) {
        EXPECT_TRUE(opened) << opened.error().message();
        if (!opened) continue;
        Command set{"SET", "k", "v"};
        auto stored = co_await (*opened)->Run(root, set);
        EXPECT_TRUE(stored && stored->text() == "OK");
        continue;
      }
      EXPECT_FALSE(opened);
      if (opened) continue;
      EXPECT_TRUE(opened.error().as<RedisUnavailableKind>());
      EXPECT_THAT(opened.error().message(), HasSubstr(c.error));
      // Both passwords are looked for in every failure, whichever one the URL carried.
      EXPECT_THAT(opened.error().message(), Not(HasSubstr("s3cretpass")));
      EXPECT_THAT(opened.error().message(), Not(HasSubstr("wrongpass99")));
    }
    // Without a password the connection opens and commands are refused.
    RedisOptions withoutPassword = options_of("redis://127.0.0.1:" + std::to_string(secured.port()));
    auto anonymous = co_await RedisConnection::Open(root, withoutPassword, 5s);
    EXPECT_TRUE(anonymous);
    if (!anonymous) co_return;
    Command get{"GET", "k"};
    auto refused = co_await (*anonymous)->Run(root, get);
    EXPECT_FALSE(refused);
    if (!refused) {
      // This refusal answers a command on a connection that works, so it is a RedisErrorKind,
      // where a failed AUTH during Open was a RedisUnavailableKind.
      EXPECT_TRUE(refused.error().as<RedisErrorKind>());
      EXPECT_THAT(refused.error().message(), HasSubstr("NOAUTH"));
    }
  }());
  EXPECT_TRUE(done);
  EXPECT_TRUE(drains());
}

TEST_F(RedisConnectionTest, SpeaksTLSWithTheCAOfTheURL) {
  test::RedisServer tlsServer({.tls = true});
  ASSERT_TRUE(tlsServer.Start());
  auto done = test::run_async(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await connect(tlsServer.tls_url());
    if (!conn) co_return;
    Command set{"SET", "secure", "yes"};
    auto stored = co_await conn->Run(root, set);
    EXPECT_TRUE(stored);
    Command get{"GET", "secure"};
    auto fetched = co_await conn->Run(root, get);
    EXPECT_TRUE(fetched && fetched->text() == "yes");

    // The server's certificate is checked: without the CA it is refused.
    RedisOptions untrusted = options_of(tlsServer.tls_url());
    // Nothing but the CA differs from the options that just worked, so the failure can be put down
    // to the check of the certificate.
    untrusted.CAFile.clear();
    auto refused = co_await RedisConnection::Open(root, untrusted, 5s);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_TRUE(refused.error().as<RedisUnavailableKind>());
      EXPECT_THAT(refused.error().message(), HasSubstr("certificate"));
    }
    RedisOptions missingCA = options_of(tlsServer.tls_url());
    missingCA.CAFile = tlsServer.ca_file() + ".missing";
    auto noFile = co_await RedisConnection::Open(root, missingCA, 5s);
    EXPECT_FALSE(noFile);
    if (!noFile) {
      // The error has to name the file, so that a wrong path can be found from the message alone.
      EXPECT_THAT(noFile.error().message(), HasSubstr(".missing"));
    }
  }());
  EXPECT_TRUE(done);
  EXPECT_TRUE(drains());
}

TEST_F(RedisConnectionTest, TheOpeningEndsAtItsTimeLimit) {
  // A listener that accepts and then says nothing: AUTH is never answered.
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Holds the accepted socket open for as long as the openings run. If it were closed, the client
  // would read an end of stream and fail at once instead of reaching its time limit. The handler
  // shares ownership, so the slot exists whenever it runs.
  auto accepted = std::make_shared<std::optional<asio::ip::tcp::socket>>();
  silent.async_accept([accepted](boost::system::error_code ec, asio::ip::tcp::socket socket) {
    if (!ec) accepted->emplace(std::move(socket));
  });
  test::StalledListener stalled;
  auto done = test::run_async(io, [&]() -> asio::awaitable<void> {
    // The password is what makes Open send AUTH and wait for an answer; the listener's port was
    // chosen by the system, so it is read back here.
    RedisOptions quiet = options_of("redis://:pw@127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    auto unanswered = co_await RedisConnection::Open(root, quiet, 300ms);
    EXPECT_FALSE(unanswered);
    if (!unanswered) {
      EXPECT_TRUE(is_timeout(unanswered.error()));
      EXPECT_TRUE(unanswered.error().as<RedisUnavailableKind>());
      EXPECT_THAT(unanswered.error().message(), HasSubstr(": AUTH: i/o timeout"));
    }
    // When stalled() is false the rest of the coroutine is skipped, the check of the caller's own
    // end included.
    if (!stalled.stalled()) co_return;
    RedisOptions unreachable = options_of("redis://127.0.0.1:" + std::to_string(stalled.port()));
    // Here the connect itself does not finish, which shows that the limit covers this step as well
    // as the exchange after it.
    auto unconnected = co_await RedisConnection::Open(root, unreachable, 300ms);
    EXPECT_FALSE(unconnected);
    if (!unconnected) {
      EXPECT_TRUE(is_timeout(unconnected.error()));
      EXPECT_TRUE(unconnected.error().as<RedisUnavailableKind>());
    }
    // The caller's own end wins over the time limit, and is returned as it is.
    Context caller = root.child();
    caller.cancel(Error::make("shutting down"));
    auto abandoned = co_await RedisConnection::Open(caller, quiet, 300ms);
    // The cause is compared whole: it carries no address and no step in front, unlike the failures
    // above.
    EXPECT_TRUE(!abandoned && abandoned.error().message() == "shutting down");
  }());
  EXPECT_TRUE(done);
  accepted->reset();
  silent.close();
}

}  // namespace
}  // namespace harlune::redis
