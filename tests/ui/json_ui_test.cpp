/*
 * Checks the JSON form of the UI, in which each report is one object on a line of its own, ended
 * by a newline. Most tests make reports on a UI over the fixture's string stream and compare the
 * text from take() byte for byte, so key order, escapes and number forms all count. Top-level keys
 * come in alphabetical order, while the fields within a provider keep an order of their own. The
 * last test parses the lines instead of comparing them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "ui_fixture.hpp"

namespace harlune::ui::testing {
namespace {

using namespace std::chrono_literals;

// Holds a whole pair because "ts" sorts after the other keys and so closes each expected object.
const std::string kTs = R"("ts":"2026-09-29T14:14:59.5Z")";

class JsonUITest : public UITest {};

TEST_F(JsonUITest, SimpleEvents) {
  auto ui = make(true, true, true);  // colour and verbose do not apply
  ui->State("connecting", "");
  ui->State("reconnecting", "in 2s (dial: refused)");
  ui->Info("a <b> & c");
  ui->Warn("w");
  ui->Error("e\n");
  ui->Bye();
  // The reconnecting line uses the R"x( delimiter because its text holds )" and would end a plain
  // raw string early.
  EXPECT_EQ(take(), R"({"detail":"","event":"state","state":"connecting",)" + kTs + "}\n" +
                        R"x({"detail":"in 2s (dial: refused)","event":"state","state":"reconnecting",)x" + kTs + "}\n" +
                        R"({"event":"info","message":"a \u003cb\u003e \u0026 c",)" + kTs + "}\n" +
                        R"({"event":"warn","message":"w",)" + kTs + "}\n" +
                        R"({"event":"error","message":"e\n",)" + kTs + "}\n" +
                        R"({"event":"bye",)" + kTs + "}\n");
}

TEST_F(JsonUITest, TimeStampFraction) {
  struct Case {
    std::chrono::nanoseconds offset;  // from the fixed instant
    const char* want;
  } cases[] = {
      {0ns, "2026-09-29T14:14:59.5Z"},
      {-500ms, "2026-09-29T14:14:59Z"},
      {-499'999'999ns, "2026-09-29T14:14:59.000000001Z"},
      {250ms, "2026-09-29T14:14:59.75Z"},
  };
  auto ui = make(true);
  for (const Case& c : cases) {
    // The UI reads the clock for each report, so moving `now` is enough and one UI serves the
    // whole table. The third case gives 59.5 s - 0.499999999 s = 59.000000001 s, which needs a
    // clock that counts nanoseconds.
    now = fixed_now() + std::chrono::duration_cast<system_clock::duration>(c.offset);
    ui->Bye();
    EXPECT_EQ(take(), std::string(R"({"event":"bye","ts":")") + c.want + "\"}\n");
  }
}

TEST_F(JsonUITest, OnlineKeys) {
  OnlineInfo anon;
  anon.PublicURL = "https://abc.tunnel.example/";
  anon.ConsumerToken = "tok_123";
  anon.ExpiresAt = now + 30min;  // 14:44:59.5 is written in whole seconds
  anon.Anonymous = true;
  anon.Resumed = true;
  anon.ChatURL = "https://portal.example/chat?a=1&b=2";

  OnlineInfo endpoint;
  endpoint.PublicURL = "https://team-a.example";
  endpoint.Endpoint = "team-a";
  // Set to empty is not the same as unset: this gives "endpointName":"", while the other two
  // reports have no such key.
  endpoint.EndpointName = "";

  OnlineInfo bare;
  bare.PublicURL = "";

  auto ui = make(true);
  ui->Online(anon);
  ui->Online(endpoint);
  ui->Online(bare);
  EXPECT_EQ(take(),
            R"({"anonymous":true,"chatUrl":"https://portal.example/chat?a=1\u0026b=2","consumerToken":"tok_123",)"
            R"("event":"online","expiresAt":"2026-09-29T14:44:59Z","publicUrl":"https://abc.tunnel.example/",)"
            R"("resumed":true,)" +
                kTs + "}\n" +
                R"({"anonymous":false,"endpoint":"team-a","endpointName":"","event":"online",)"
                R"("publicUrl":"https://team-a.example",)" +
                kTs + "}\n" + R"({"anonymous":false,"event":"online","publicUrl":"",)" + kTs + "}\n");
}

TEST_F(JsonUITest, ProvidersKeepFieldOrderAndNeverWriteNullList) {
  std::vector<ProviderInfo> list = {
      {"ollama-1", "Ollama (127.0.0.1:11434)", "http://127.0.0.1:11434", {"ollama-native", "openai"}, {"a:7b", "b"}},
      {"lmstudio", "LM Studio (127.0.0.1:1234)", "http://127.0.0.1:1234", {"openai"}, {}},
  };
  auto ui = make(true);
  ui->Providers(list);
  // An empty provider list is written as [], whereas a provider without models gets "models":null.
  ui->Providers({});
  EXPECT_EQ(take(),
            R"({"event":"providers","providers":[)"
            R"x({"id":"ollama-1","label":"Ollama (127.0.0.1:11434)","baseUrl":"http://127.0.0.1:11434",)x"
            R"("dialects":["ollama-native","openai"],"models":["a:7b","b"]},)"
            R"x({"id":"lmstudio","label":"LM Studio (127.0.0.1:1234)","baseUrl":"http://127.0.0.1:1234",)x"
            R"("dialects":["openai"],"models":null}],)" +
                kTs + "}\n" + R"({"event":"providers","providers":[],)" + kTs + "}\n");
}

TEST_F(JsonUITest, RequestDurationInWholeMilliseconds) {
  struct Case {
    std::chrono::nanoseconds d;
    int64_t ms;
  } cases[] = {{1'999'999ns, 1}, {999'999ns, 0}, {2s, 2000}, {0ns, 0}, {-1'500'000ns, -1}};
  auto ui = make(true);
  // Fractions are cut towards zero: 1,999,999 ns gives 1 and -1.5 ms gives -1, not -2.
  for (const Case& c : cases) {
    ui->Request({"POST", "/v1/chat/completions", "", 200, c.d, 0, "p1"});
    EXPECT_EQ(take(), R"({"durationMs":)" + std::to_string(c.ms) +
                          R"(,"event":"request","method":"POST","model":"","path":"/v1/chat/completions",)"
                          R"("provider":"p1","status":200,"tokens":0,)" +
                          kTs + "}\n")
        << c.d.count();
  }
  ui->Request({"GET", "/api/tags", "llama3", 502, 1s, 17, "ollama-1"});
  EXPECT_EQ(take(), R"({"durationMs":1000,"event":"request","method":"GET","model":"llama3","path":"/api/tags",)"
                    R"("provider":"ollama-1","status":502,"tokens":17,)" +
                        kTs + "}\n");
}

TEST_F(JsonUITest, EveryLineIsOneObject) {
  auto ui = make(true);
  // The line break and the escape byte must come out escaped, or the split below would cut an
  // object in two or the parser meet a raw control byte.
  ui->Info("line one\nline two");
  ui->Request({"GET", "/\x1b", "", 200, 1ms, 0, "p"});
  std::string got = take();
  size_t lines = 0;
  for (size_t start = 0; start < got.size();) {
    size_t end = got.find('\n', start);
    // Has to stop the test: npos + 1 wraps to 0, so going on would scan from the start again
    // without end.
    ASSERT_NE(end, std::string::npos);
    auto parsed = json::parse(std::string_view(got).substr(start, end - start));
    ASSERT_TRUE(parsed.has_value()) << got;
    EXPECT_TRUE(parsed->is_object());
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 2u);
}

}  // namespace
}  // namespace harlune::ui::testing
