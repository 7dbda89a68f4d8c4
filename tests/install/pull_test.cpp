/*
 * Runs the model lookup and download of the installer against a fake Ollama server. A test first
 * sets the server's model list and its pull reply, then calls `pull` or `has`, and compares the
 * returned error, the printed text and the requests the server recorded. PullModel consults the
 * model list before it asks for a download, so most replies here are for the second request. An
 * Error that converts to false means success.
 */
#include <gtest/gtest.h>

#include "installer_fixture.hpp"
#include "support/fake_streaming_server.hpp"

namespace harlune::install {
namespace {

using namespace std::chrono_literals;

using harlune::test::FakeOllama;
using harlune::test::FakeReply;

const std::string kLayerDigest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class Pull : public test::InstallerTest {
 protected:
  // An empty base means the fake server; other tests pass an address with extra slashes or a port
  // that refuses connections.
  Error pull(std::string model, std::string base = "") {
    if (base.empty()) base = ollama.base_url();
    return await(inst.PullModel(Context::root(io.get_executor()), base, model));
  }
  bool has(std::string model) { return await(inst.hasModel(Context::root(io.get_executor()), ollama.base_url(), model)); }
};

// Names match exactly, case included, or after ":latest" is appended. So "qwen3" finds
// "qwen3:latest", but "llama3.1" does not find "llama3.1:8b".
TEST_F(Pull, FindsAModelUnderItsNameOrWithLatestAppended) {
  ollama.set_models({"llama3.1:8b", "qwen3:latest", "MiXed:7b"});
  struct Case {
    const char* model;
    bool want;
  } cases[] = {{"llama3.1:8b", true}, {"qwen3", true},       {"qwen3:latest", true}, {"llama3.1", false},
               {"qwen3:8b", false},   {"mixed:7b", false},   {"MiXed:7b", true},     {"", false}};
  for (const Case& c : cases) EXPECT_EQ(has(c.model), c.want) << c.model;
}

TEST_F(Pull, TreatsAnUnreadableModelListAsNoModel) {
  ollama.http().set_handler([](const harlune::test::RecordedRequest&) { return FakeReply::json(200, "{not json"); });
  EXPECT_FALSE(has("x"));
  ollama.http().set_handler(
      [](const harlune::test::RecordedRequest&) { return FakeReply::json(500, R"({"models":[{"name":"x:latest"}]})"); });
  EXPECT_TRUE(has("x")) << "the status plays no part; a body that decodes does";
  ollama.http().set_handler([](const harlune::test::RecordedRequest&) { return FakeReply::json(200, R"({"models":5})"); });
  EXPECT_FALSE(has("x"));
  // A refused connection counts as "not there" too, so a failed lookup is no error of its own.
  EXPECT_FALSE(await(inst.hasModel(Context::root(io.get_executor()),
                                   "http://127.0.0.1:" + std::to_string(harlune::test::refused_port()), "x")));
}

TEST_F(Pull, SkipsAModelThatIsThere) {
  ollama.set_models({"qwen3:8b"});
  EXPECT_FALSE(pull("qwen3:8b"));
  EXPECT_EQ(out.str(), "Model qwen3:8b is already downloaded.\n");
  EXPECT_TRUE(ollama.pulls().empty());
}

TEST_F(Pull, AsksForTheModelAndFollowsTheStream) {
  ollama.set_pull({FakeOllama::status_line("pulling manifest"), FakeOllama::layer_line(kLayerDigest, 2048, 0),
                   FakeOllama::layer_line(kLayerDigest, 2048, 1024), FakeOllama::layer_line(kLayerDigest, 2048, 2048),
                   FakeOllama::status_line("verifying sha256 digest"), FakeOllama::status_line("success")});
  // The extra slashes must not reach the request path, checked below as "/api/pull". The name
  // holds a quote and angle brackets to show that the JSON body escapes them while the printed
  // text keeps them as given.
  EXPECT_FALSE(pull("qw\"en<3>", ollama.base_url() + "//"));
  EXPECT_EQ(ollama.pulls(), (std::vector<std::string>{R"({"model":"qw\"en\u003c3\u003e","stream":true})"}));
  auto req = ollama.http().last_request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, "/api/pull");
  EXPECT_EQ(req->header("Content-Type"), "application/json");
  EXPECT_EQ(out.str(),
            "Downloading qw\"en<3> ...\n"
            "  pulling manifest\n"
            "  pulling 0123456789ab   0%  0 B / 2.0 KB\n"
            "  pulling 0123456789ab  50%  1.0 KB / 2.0 KB\n"
            "  pulling 0123456789ab 100%  2.0 KB / 2.0 KB\n"
            "  verifying sha256 digest\n"
            "  success\n"
            "Model qw\"en<3> downloaded.\n");
}

TEST_F(Pull, GivesUpOnATagsListThatDoesNotAnswerInTime) {
  inst.tagsTimeout = 100ms;
  ollama.set_models({"qwen3:8b"});
  ollama.set_tags_delay(10s);
  // The model is listed, but the list comes after 10 s and the lookup waits 100 ms. The timeout
  // counts as "not there", so the pull goes ahead instead of failing.
  EXPECT_FALSE(pull("qwen3:8b"));
  EXPECT_EQ(ollama.pulls().size(), 1u) << "the pull is attempted";
}

// At 40 percent the bar line is still open. It has to be ended before the error is returned, or
// whatever is printed next would land on the same line.
TEST_F(Pull, EndsTheBarBeforeAnErrorRecord) {
  inst.TTY = true;
  ollama.set_pull({FakeOllama::layer_line(kLayerDigest, 100, 40), R"({"error":"pull model manifest: file does not exist"})",
                   FakeOllama::status_line("success")});
  Error e = pull("nope:1b");
  EXPECT_EQ(e.message(),
            "model download failed: pull model manifest: file does not exist (check the model name at "
            "https://ollama.com/library)");
  EXPECT_TRUE(out.str().ends_with("40%  40 B / 100 B   \n")) << out.str();
}

TEST_F(Pull, SkipsLinesThatAreNoRecords) {
  FakeReply reply;
  reply.headers = {{"Content-Type", "application/x-ndjson"}};
  // Records split across chunks, a CRLF line, garbage, wrong types, and a
  // last line without its line break.
  reply.chunks = {"garbage\n[1,2]\n{\"status\":\"pul", "ling manifest\"}\r\n{\"status\":5}\n",
                  "{\"total\":\"many\",\"status\":\"x\"}\n{\"total\":1e3,\"status\":\"y\"}\n\n",
                  "{\"status\":\"success\",\"extra\":{\"k\":[1]}}"};
  // A field of the wrong type drops its whole record: status "x" is not printed because its total
  // is a string, nor "y" because its total is 1e3. Unknown fields such as "extra" do no harm, and
  // the last record counts without a line break.
  ollama.set_pull_reply(reply);
  EXPECT_FALSE(pull("m"));
  EXPECT_EQ(out.str(), "Downloading m ...\n  pulling manifest\n  success\nModel m downloaded.\n");
}

TEST_F(Pull, TellsToResumeAStreamThatEndedBeforeSuccess) {
  const std::string kResume = "model download ended before completion; run the command again to resume";
  ollama.set_pull({FakeOllama::layer_line(kLayerDigest, 100, 40)});
  // The reply ends in good order, but without a success record it does not count as a finished
  // download.
  EXPECT_EQ(pull("m").message(), kResume);
  // A body that ends with the connection, closed early.
  FakeReply closed = FakeReply::text(200, FakeOllama::layer_line(kLayerDigest, 100, 40) + "\n", "application/x-ndjson");
  closed.untilClose = true;
  ollama.set_pull_reply(closed);
  EXPECT_EQ(pull("m").message(), kResume);
  // A chunked stream cut off in the middle is a broken download.
  ollama.set_pull({FakeOllama::layer_line(kLayerDigest, 100, 40)}, true);
  Error cut = pull("m");
  EXPECT_TRUE(cut.message().starts_with("model download interrupted: ")) << cut.message();
}

TEST_F(Pull, ReportsARefusedPullWithTheStartOfItsBody) {
  ollama.set_pull_reply(FakeReply::text(500, "\n  something broke  " + std::string(5000, 'x')));
  // The body is cut to 2048 bytes first and trimmed afterwards. The line break, spaces and words
  // before the x's take 20 bytes, which leaves 2028 x's, and trimming then removes the leading
  // blanks.
  EXPECT_EQ(pull("m").message(), "model download failed (HTTP 500): something broke  " + std::string(2048 - 20, 'x'));

  Error e = pull("m", "http://127.0.0.1:" + std::to_string(harlune::test::refused_port()));
  EXPECT_TRUE(e.message().starts_with("model download: ")) << e.message();
}

// The second chunk passes the limit by itself: 11 bytes of JSON plus 2^20 letters, with no line
// break yet. PullModel puts "model download interrupted: " before the message of PullStream.
TEST_F(Pull, StopsAtALineLongerThan1MiB) {
  FakeReply reply;
  reply.headers = {{"Content-Type", "application/x-ndjson"}};
  reply.chunks = {FakeOllama::status_line("pulling manifest") + "\n", "{\"status\":\"" + std::string(1 << 20, 'a'),
                  "\"}\n" + FakeOllama::status_line("success") + "\n"};
  ollama.set_pull_reply(reply);
  Error e = pull("m");
  EXPECT_EQ(e.message(), "model download interrupted: a progress line is longer than 1 MiB");
}

TEST_F(Pull, EndsWithItsContext) {
  harlune::test::StreamGate gate;  // never opened: the stream stalls after its first record
  ollama.set_pull_reply(harlune::test::ndjson_reply(
      {FakeOllama::layer_line(kLayerDigest, 100, 40), FakeOllama::status_line("success")}, &gate));
  inst.TTY = true;
  Context ctx = Context::root(io.get_executor());
  // co_spawn gets the lambda itself, not the result of calling it, and so keeps the closure and
  // its captured ctx alive while the coroutine sleeps. The coroutine runs on the same io context
  // as the pull below.
  asio::co_spawn(io, [ctx]() -> asio::awaitable<void> {
    co_await ctx.child().sleep(200ms);
    ctx.cancel();
  }, asio::detached);
  Error e = await(inst.PullModel(ctx, ollama.base_url(), "m"));
  EXPECT_TRUE(is_canceled(e)) << e.message();
  EXPECT_TRUE(out.str().ends_with("   \n")) << "the bar line is ended";
  // The reply was given the address of this local gate, so the stalled stream is released while
  // the gate still exists.
  gate.open();
}

}  // namespace
}  // namespace harlune::install
