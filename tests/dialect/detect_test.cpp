/*
 * Tests the detection of which model APIs a server speaks, run against fake HTTP servers on this
 * machine. Detect asks the known routes one after another and gathers dialects, model names and a
 * version, or nothing if no route gives a usable answer. The fake servers record what they were
 * asked, so the tests check the requests as well as the results. Time-outs, cancelling and the
 * separate query for loaded Ollama models are covered at the end.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <thread>

#include "dialect/detect.hpp"
#include "modelapi/dialect_names.hpp"
#include "net/http_client.hpp"
#include "support/async_test.hpp"
#include "support/fake_model_servers.hpp"

namespace harlune::dialect {
namespace {

using namespace std::chrono_literals;
using test::ModelServerSpec;
using Names = std::vector<std::string>;

class DetectTest : public ::testing::Test {
 protected:
  // There are two layers of optional here: the outer one says whether the coroutine finished, the
  // inner one whether anything was detected. Both come back as nullopt, but an unfinished run also
  // fails the test. An empty force means that every dialect is tried.
  std::optional<Result> detect(const std::string& base, std::string force = {}) {
    auto got = test::run_async(io, Detect(ctx, client, base, std::move(force)));
    EXPECT_TRUE(got) << "detection did not finish";
    return got ? *got : std::nullopt;
  }

  // Must stay the first member: the context and the client are built from its executor, and
  // members are destroyed in reverse order.
  asio::io_context io;
  Context ctx = Context::root(io.get_executor());
  net::HttpClient client{io.get_executor(), net::HttpOptions{.connectTimeout = 2s, .headTimeout = 2s, .totalTimeout = 2s}};
};

TEST_F(DetectTest, EachDialectAndTheirCombinations) {
  ModelServerSpec both = test::openai_spec({"shared", "gpt-local"});
  both.anthropic = true;
  both.anthropicModels = {"claude-local", "shared"};
  ModelServerSpec everything = test::ollama_spec({"llama3:8b", "qwen:7b"});
  everything.openai = true;
  // One name repeats an Ollama model and the other is empty. Neither may add an entry to the
  // merged list.
  everything.openaiModels = {"llama3:8b", ""};
  everything.gemini = true;
  everything.geminiModels = {"gemma-3"};

  // Dialects are expected in the order of probing, models sorted and without duplicates. In the
  // last case llama3:8b and qwen:7b from Ollama, llama3:8b again and an empty name from OpenAI,
  // and gemma-3 from Gemini leave three names. The version is filled only where Ollama answers.
  struct Case {
    std::string name;
    ModelServerSpec spec;
    Names dialects;
    Names models;
    std::string version;
  } cases[] = {
      {"ollama", test::ollama_spec({"qwen:7b", "llama3:8b"}), {"ollama-native"}, {"llama3:8b", "qwen:7b"}, "0.6.2"},
      {"ollama without models", test::ollama_spec({}), {"ollama-native"}, {}, "0.6.2"},
      {"openai empty list", test::openai_spec({}), {"openai"}, {}, ""},
      {"anthropic only", test::anthropic_spec({"claude-b", "claude-a"}), {"anthropic"}, {"claude-a", "claude-b"}, ""},
      {"openai and anthropic", both, {"openai", "anthropic"}, {"claude-local", "gpt-local", "shared"}, ""},
      {"gemini", test::gemini_spec({"gemini-2.0-flash", "gemma-3"}), {"gemini"}, {"gemini-2.0-flash", "gemma-3"}, ""},
      {"three dialects", everything, {"ollama-native", "openai", "gemini"}, {"gemma-3", "llama3:8b", "qwen:7b"}, "0.6.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeModelServer server(c.spec);
    // The trailing slash must not disturb the paths that are added to the base address.
    auto got = detect(server.base_url() + "/");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Dialects, c.dialects);
    EXPECT_EQ(got->Models, c.models);
    EXPECT_EQ(got->Version, c.version);
    for (const auto& d : c.dialects) EXPECT_TRUE(got->Has(d));
  }
}

TEST_F(DetectTest, ProbesAskForJsonAndSendTheAnthropicCheckHeaders) {
  ModelServerSpec both = test::openai_spec({"m"});
  both.anthropic = true;
  test::FakeModelServer server(both);
  ASSERT_TRUE(detect(server.base_url()));

  std::vector<std::string> targets;
  int anthropicChecks = 0;
  for (const auto& r : server.http().recorded()) {
    targets.push_back(r.target);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Accept"), "application/json") << r.target;
    // The plain request and the Anthropic check go to the same path, so only this header tells
    // them apart.
    if (r.has_header("x-api-key")) {
      ++anthropicChecks;
      EXPECT_EQ(r.target, "/v1/models");
      EXPECT_EQ(r.header("x-api-key"), "harlune-check");
      EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    }
  }
  // The plain list is asked before the one with Anthropic headers. No version is asked for,
  // because this server has no Ollama route that answers.
  EXPECT_EQ(targets, (Names{"/api/tags", "/v1/models", "/v1/models", "/v1beta/models"}));
  EXPECT_EQ(anthropicChecks, 1);
}

TEST_F(DetectTest, ForcedDialectReportsOnlyThatOne) {
  ModelServerSpec both = test::openai_spec({"gpt"});
  both.anthropic = true;
  both.anthropicModels = {"claude"};
  // This server speaks all four dialects, so a forced one shows that the other routes are not even
  // asked. It lists no Ollama models, and Ollama must still be detected.
  ModelServerSpec all = both;
  all.ollama = true;
  all.gemini = true;
  all.geminiModels = {"gemma"};

  // With Anthropic forced, the plain list is still asked first. If it turns out to be an OpenAI
  // list, the search ends after one request. On the server that speaks only Anthropic a second
  // request follows, and this one finds the models.
  struct Case {
    std::string name;
    ModelServerSpec spec;
    std::string force;
    std::optional<Names> dialects;  // nullopt: nothing detected
    Names models;
    Names targets;                  // what was asked
  } cases[] = {
      {"anthropic forced on an openai server", test::openai_spec({"gpt"}), "anthropic", std::nullopt, {},
       {"/v1/models"}},
      {"openai forced on a two-dialect server", both, "openai", Names{"openai"}, {"gpt"}, {"/v1/models"}},
      // The plain answer is an OpenAI list, which is not wanted: no second look.
      {"anthropic forced on a two-dialect server", both, "anthropic", std::nullopt, {}, {"/v1/models"}},
      {"anthropic forced on an anthropic server", test::anthropic_spec({"claude"}), "anthropic", Names{"anthropic"},
       {"claude"}, {"/v1/models", "/v1/models"}},
      {"gemini forced", all, "gemini", Names{"gemini"}, {"gemma"}, {"/v1beta/models"}},
      {"ollama forced", all, "ollama-native", Names{"ollama-native"}, {}, {"/api/tags", "/api/version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case keeps the recorded requests apart.
    test::FakeModelServer server(c.spec);
    auto got = detect(server.base_url(), c.force);
    if (!c.dialects) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Dialects, *c.dialects);
      EXPECT_EQ(got->Models, c.models);
    }
    // Checked even when nothing was detected, since the number of attempts matters there too.
    Names targets;
    for (const auto& r : server.http().recorded()) targets.push_back(r.target);
    EXPECT_EQ(targets, c.targets);
  }
}

TEST_F(DetectTest, BadAnswersMeanNothingDetected) {
  struct Case {
    std::string name;
    ModelServerSpec spec;
  } cases[] = {
      {"malformed bodies", test::fault_spec(ModelServerSpec::Fault::Malformed)},
      {"valid bodies beyond the read limit", [] {
         // Three dialects are switched on, so a body accepted on any of their routes would make
         // the detection succeed and the test fail.
         ModelServerSpec s = test::ollama_spec({"m"});
         s.openai = true;
         s.gemini = true;
         s.fault = ModelServerSpec::Fault::Oversized;
         return s;
       }()},
      {"nothing but 404", ModelServerSpec{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeModelServer server(c.spec);
    EXPECT_FALSE(detect(server.base_url()));
  }
}

TEST_F(DetectTest, UnreachableSilentAndCancelledEndQuietly) {
  // A refused connection is an ordinary "nothing found", not an error for the caller.
  EXPECT_FALSE(detect("http://127.0.0.1:" + std::to_string(test::refused_port())));

  test::FakeModelServer silent(test::fault_spec(ModelServerSpec::Fault::NoAnswer));
  // Each silent request has to run into its time-out, so a short one keeps the four of them quick.
  net::HttpClient quick(io.get_executor(), net::HttpOptions{.totalTimeout = 100ms});
  auto timedOut = test::run_async(io, Detect(ctx, quick, silent.base_url()));
  // The first check says that the coroutine finished, the second that it found nothing.
  ASSERT_TRUE(timedOut);
  EXPECT_FALSE(*timedOut);
  // A time-out rules out one dialect only: tags, the list with and without
  // the Anthropic headers, and the Gemini list were all asked.
  EXPECT_EQ(silent.http().requests(), 4u);

  // A server that hangs on the Ollama route but answers the OpenAI list is
  // still found.
  const auto openai = test::openai_spec({"m"});
  // The handler refers to the spec above, which therefore has to be declared before the server and
  // outlive it.
  test::FakeHttpServer partly([&](const test::RecordedRequest& r) {
    if (r.target == "/api/tags") return test::FakeReply{.noAnswer = true};
    return test::model_server_reply(openai, r);
  });
  auto found = test::run_async(io, Detect(ctx, quick, partly.base_url()));
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->Dialects, Names{"openai"});
  EXPECT_EQ((*found)->Models, Names{"m"});

  // Cancelling while the first probe hangs ends the whole detection, with
  // no further requests.
  test::FakeModelServer hanging(test::fault_spec(ModelServerSpec::Fault::NoAnswer));
  // Only this child is cancelled, not the fixture's own context.
  Context run = ctx.child();
  // The main thread is busy running the detection, so a second one waits until the first request
  // has arrived. The cancel is posted to io and so runs there between the detection's own steps,
  // not at the same time as them.
  std::thread canceller([&] {
    EXPECT_TRUE(hanging.http().wait_requests(1));
    asio::post(io, [&] { run.cancel(); });
  });
  auto got = test::run_async(io, Detect(run, client, hanging.base_url()));
  // Joined before the checks, because the thread uses local variables by reference and an early
  // return from an assertion would destroy a thread that can still be joined.
  canceller.join();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // One request shows that cancelling is not treated like a time-out, after which the next dialect
  // would be tried.
  EXPECT_EQ(hanging.http().requests(), 1u);
}

TEST_F(DetectTest, OllamaLoadedKeepsTheServersOrder) {
  test::FakeModelServer server(test::ollama_spec({"a"}, {"qwen:7b", "llama3:8b", "qwen:7b"}));
  auto loaded = test::run_async(io, OllamaLoaded(ctx, client, server.base_url() + "//"));
  ASSERT_TRUE(loaded);
  // Unlike the models from Detect, this list is neither sorted nor cleared of duplicates.
  EXPECT_EQ(*loaded, (Names{"qwen:7b", "llama3:8b", "qwen:7b"}));
  // The two slashes at the end of the base address must not show up in the path.
  EXPECT_EQ(server.http().last_request()->target, "/api/ps");

  test::FakeModelServer openai(test::openai_spec({"x"}));
  loaded = test::run_async(io, OllamaLoaded(ctx, client, openai.base_url()));
  ASSERT_TRUE(loaded);
  // A server without the Ollama route gives an empty list, just as if no model were loaded.
  EXPECT_TRUE(loaded->empty());
}

}  // namespace
}  // namespace harlune::dialect
