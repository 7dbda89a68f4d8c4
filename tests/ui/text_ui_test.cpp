/*
 * Checks the text form of the UI byte for byte, with and without colour. Most tests make a UI over
 * the fixture's string stream, send it reports and compare what take() returns; since take() also
 * empties the stream, one test can check report after report or change to another UI. The fixed
 * clock and time zone keep stamps and expiry times constant. The curl example is also run by a
 * real shell, with curl replaced by a function that prints its arguments.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "ui_fixture.hpp"

namespace harlune::ui::testing {
namespace {

using namespace std::chrono_literals;

// Wraps text the way the colour form does.
std::string esc(const std::string& code, const std::string& text) { return "\x1b[" + code + "m" + text + "\x1b[0m"; }

// The clock stands at 14:14:59.5 and the half second is dropped, not rounded up. Messages, states
// and requests start with this stamp; the bye line and the online and providers blocks have none.
const std::string kStamp = "14:14:59";
const std::string kDimStamp = esc("2", kStamp);

class TextUITest : public UITest {};

TEST_F(TextUITest, MessagesAndByeWithAndWithoutColour) {
  auto plain = make(false);
  plain->Info("scanning <local> servers");
  plain->Warn("slow provider");
  plain->Error("token rejected");
  plain->Bye();
  EXPECT_EQ(take(), kStamp + "  scanning <local> servers\n" + kStamp + "  slow provider\n" + kStamp +
                        "  token rejected\n"
                        "bye\n");

  // Only the stamp and the message text of a warning (33, yellow) or an error (31, red) are
  // wrapped. Info text stays bare, and so does the bye line.
  auto coloured = make(false, true);
  coloured->Info("scanning");
  coloured->Warn("slow provider");
  coloured->Error("token rejected");
  coloured->Bye();
  EXPECT_EQ(take(), kDimStamp + "  scanning\n" + kDimStamp + "  " + esc("33", "slow provider") + "\n" + kDimStamp +
                        "  " + esc("31", "token rejected") + "\nbye\n");
}

TEST_F(TextUITest, TimeStampIsLocalTime) {
  // Overrides the fixture's UTC until the end of the test. A positive offset in a POSIX zone means
  // west, so 14:14:59 UTC becomes 09:14:59.
  ScopedEnv zone("TZ", "EST5");  // five hours west of UTC, no daylight saving
  make(false)->Info("x");
  EXPECT_EQ(take(), "09:14:59  x\n");
}

TEST_F(TextUITest, StateColoursByName) {
  struct Case {
    const char* state;
    const char* detail;
    std::string want;
  } cases[] = {
      {"connecting", "", kDimStamp + "  " + esc("33", "connecting") + "\n"},
      {"reconnecting", "in 1.2s (dial: refused)",
       kDimStamp + "  " + esc("33", "reconnecting") + " " + esc("2", "in 1.2s (dial: refused)") + "\n"},
      {"online", "", kDimStamp + "  " + esc("32", "online") + "\n"},
      {"draining", "server asked", kDimStamp + "  " + esc("33", "draining") + " " + esc("2", "server asked") + "\n"},
      {"offline", "", kDimStamp + "  " + esc("31", "offline") + "\n"},
      {"error", "boom", kDimStamp + "  " + esc("31", "error") + " " + esc("2", "boom") + "\n"},
  };
  // The state name picks the colour: green for online, yellow for connecting, reconnecting and
  // draining, red for offline and error. The detail is dim, and an empty one adds neither a space
  // nor escape codes.
  auto ui = make(false, true);
  for (const Case& c : cases) {
    ui->State(c.state, c.detail);
    EXPECT_EQ(take(), c.want) << c.state;
  }
  auto plain = make(false);
  plain->State("reconnecting", "in 1.2s (dial: refused)");
  plain->State("online", "");
  EXPECT_EQ(take(), kStamp + "  reconnecting in 1.2s (dial: refused)\n" + kStamp + "  online\n");
}

TEST_F(TextUITest, RequestLines) {
  // The method is padded to six columns plus a space, so POST is followed by three spaces;
  // OPTIONS, with seven letters, pushes the path along instead of being cut. Milliseconds are
  // rounded to the nearest here, unlike in the JSON form: 1,499,999 ns shows as 1ms and 1,500,000
  // ns as 2ms. A token count of 0 or -1 is left out.
  struct Case {
    RequestRecord r;
    std::string want;
  } cases[] = {
      {{"POST", "/v1/chat/completions", "llama3", 200, 1'499'999ns, 42, "p1"},
       "  POST   /v1/chat/completions 200 1ms llama3 42tok\n"},
      // No model and no tokens: the line ends right after the duration.
      {{"GET", "/v1/models", "", 200, 0ns, 0, "p1"}, "  GET    /v1/models 200 0s\n"},
      {{"OPTIONS", "/x", "", 204, 2500ms, 0, "p1"}, "  OPTIONS /x 204 2.5s\n"},
      {{"POST", "/api/chat", "m", 500, 1'500'000ns, 0, "p1"}, "  POST   /api/chat 500 2ms m\n"},
      {{"POST", "/api/generate", "", 200, 65s, 7, "p1"}, "  POST   /api/generate 200 1m5s 7tok\n"},
      {{"POST", "/api/generate", "", 200, 5ms, -1, "p1"}, "  POST   /api/generate 200 5ms\n"},
      // Control characters from the caller never reach the terminal.
      {{"GET", "/v1/\x1b[2J\r\nfake", "a\x07", 404, 1ms, 0, "p1"}, "  GET    /v1/\\x1b[2J\\x0d\\x0afake 404 1ms a\\x07\n"},
  };
  auto ui = make(false);
  for (const Case& c : cases) {
    ui->Request(c.r);
    EXPECT_EQ(take(), kStamp + c.want) << c.r.Path;
  }
}

TEST_F(TextUITest, RequestStatusColours) {
  struct Case {
    int32_t status;
    const char* code;
  } cases[] = {{200, "32"}, {399, "32"}, {400, "33"}, {499, "33"}, {500, "31"}, {503, "31"}};
  // The cases sit on both sides of each limit: 399 is still green (32), 400 and 499 are yellow
  // (33), and 500 starts red (31).
  auto ui = make(false, true);
  for (const Case& c : cases) {
    ui->Request({"GET", "/p", "", c.status, 1ms, 0, "p1"});
    EXPECT_EQ(take(), kDimStamp + "  GET    /p " + esc(c.code, std::to_string(c.status)) + " " + esc("2", "1ms") + "\n")
        << c.status;
  }
  // Model and tokens share one dim span that includes the space before them, whereas the space
  // before the duration stays outside its span.
  ui->Request({"GET", "/p", "m", 200, 1ms, 3, "p1"});
  EXPECT_EQ(take(), kDimStamp + "  GET    /p " + esc("32", "200") + " " + esc("2", "1ms") + esc("2", " m 3tok") + "\n");
}

// Each of these fields brings its own part of the block: the token the curl example, the expiry
// its line, Anonymous the sign-up hint and ChatURL the browser section.
OnlineInfo anonymous_session(system_clock::time_point now) {
  OnlineInfo info;
  info.PublicURL = "https://abc.tunnel.example/";
  info.ConsumerToken = "tok_123";
  info.ExpiresAt = now + 29min + 59500ms;  // 14:44:59; 29m59.5s rounds up to 30m
  info.Anonymous = true;
  info.ChatURL = "https://portal.example/chat#k=tok_123";
  return info;
}

TEST_F(TextUITest, OnlineAnonymousBlock) {
  make(false)->Online(anonymous_session(now));
  // Labels are padded so that the values start in the same column. The Public URL line keeps the
  // trailing slash that the examples below it drop before adding /v1.
  EXPECT_EQ(take(),
            "\n"
            "  Harlune is online\n"
            "  Public URL       https://abc.tunnel.example/\n"
            "  Consumer token   tok_123 (shown once)\n"
            "  Expires          14:44:59 (30m0s)\n"
            "\n"
            "  Try it:\n"
            "    curl https://abc.tunnel.example/v1/models \\\n"
            "      -H \"Authorization: Bearer tok_123\"\n"
            "    # OpenAI SDK: base_url=\"https://abc.tunnel.example/v1\" api_key=\"tok_123\"\n"
            "\n"
            "  Try it in your browser:\n"
            "    https://portal.example/chat#k=tok_123\n"
            "    This link contains your access token: don't share it.\n"
            "\n"
            "  Anonymous session. Sign up and run `harlune login` to keep it permanently.\n"
            "\n");
}

TEST_F(TextUITest, OnlineResumedBlockInColour) {
  OnlineInfo info = anonymous_session(now);
  info.Resumed = true;
  info.ChatURL.clear();
  make(false, true)->Online(info);
  // Resumed swaps the "shown once" note for one about the earlier session. The example lines stay
  // free of escape codes, so they read the same as in the plain form.
  EXPECT_EQ(take(), "\n  " + esc("1;32", "Harlune is online") + "\n" +                      //
                        "  Public URL       " + esc("1", "https://abc.tunnel.example/") + "\n" +  //
                        "  Consumer token   " + esc("1", "tok_123") + " " +
                        esc("2", "(resumed previous anonymous session: same URL and token)") + "\n" +
                        "  Expires          14:44:59 (30m0s)\n"
                        "\n  " +
                        esc("2", "Try it:") +
                        "\n"
                        "    curl https://abc.tunnel.example/v1/models \\\n"
                        "      -H \"Authorization: Bearer tok_123\"\n"
                        "    # OpenAI SDK: base_url=\"https://abc.tunnel.example/v1\" api_key=\"tok_123\"\n"
                        "\n  " +
                        esc("33", "Anonymous session. Sign up and run `harlune login` to keep it permanently.") +
                        "\n\n");
}

TEST_F(TextUITest, OnlineEndpointWithoutToken) {
  // ExpiresAt and Anonymous are not set, so the block also has no expiry line and no sign-up hint.
  OnlineInfo info;
  info.PublicURL = "https://team-a.example";
  info.Endpoint = "team-a";
  info.EndpointName = "Team A";
  info.ChatURL = "https://portal.example/chat/team-a";
  auto ui = make(false);
  ui->Online(info);
  // No token: no token line, no curl example and no warning under the link.
  EXPECT_EQ(take(),
            "\n"
            "  Harlune is online\n"
            "  Endpoint         Team A (team-a)\n"
            "  Public URL       https://team-a.example\n"
            "\n"
            "  Try it in your browser:\n"
            "    https://portal.example/chat/team-a\n"
            "\n");

  // A display name equal to the slug, or none, shows the slug alone.
  for (const char* name : {"team-a", ""}) {
    info.EndpointName = name;
    info.ChatURL.clear();
    ui->Online(info);
    EXPECT_EQ(take(),
              "\n"
              "  Harlune is online\n"
              "  Endpoint         team-a\n"
              "  Public URL       https://team-a.example\n"
              "\n")
        << name;
  }
}

TEST_F(TextUITest, OnlineTrimsTrailingSlashesInExamples) {
  OnlineInfo info;
  info.PublicURL = "https://x.example//";
  info.ConsumerToken = "t";
  make(false)->Online(info);
  std::string got = take();
  // The Public URL line repeats the URL as given, while the examples lose both slashes, so that
  // the path reads /v1/models and not ///v1/models.
  EXPECT_NE(got.find("  Public URL       https://x.example//\n"), std::string::npos) << got;
  EXPECT_NE(got.find("    curl https://x.example/v1/models \\\n"), std::string::npos) << got;
  EXPECT_NE(got.find("base_url=\"https://x.example/v1\" api_key=\"t\"\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Expires"), std::string::npos) << got;
}

// The curl example is pasted into a shell: a token or URL from the server
// that holds anything a shell acts on is single-quoted, and the pasted
// lines run curl with exactly the URL and header and nothing else.
TEST_F(TextUITest, OnlineCurlExampleIsQuotedForTheShell) {
  // The URL and the header are quoted apart from each other, so an odd URL leaves the header in
  // its usual double quotes. A single quote inside single quotes is closed, escaped and reopened:
  // it's becomes it'\''s.
  struct Case {
    std::string url;
    std::string token;
    std::string lines;  // the two curl lines as printed
  } cases[] = {
      {"https://x.example", "tok-1._~Z",
       "    curl https://x.example/v1/models \\\n      -H \"Authorization: Bearer tok-1._~Z\"\n"},
      {"https://x.example", "a\"; touch pwned; echo \"",
       "    curl https://x.example/v1/models \\\n      -H 'Authorization: Bearer a\"; touch pwned; echo \"'\n"},
      {"https://x.example", "$(id)`id`$HOME\\!*",
       "    curl https://x.example/v1/models \\\n      -H 'Authorization: Bearer $(id)`id`$HOME\\!*'\n"},
      {"https://x.example", "it's",
       "    curl https://x.example/v1/models \\\n      -H 'Authorization: Bearer it'\\''s'\n"},
      {"https://x.example/a;id&b=$(id)", "t",
       "    curl 'https://x.example/a;id&b=$(id)/v1/models' \\\n      -H \"Authorization: Bearer t\"\n"},
      {"https://x.example/p%20q:8@u+v=w,", "t",
       "    curl https://x.example/p%20q:8@u+v=w,/v1/models \\\n      -H \"Authorization: Bearer t\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token + " at " + c.url);
    OnlineInfo info;
    info.PublicURL = c.url;
    info.ConsumerToken = c.token;
    make(false)->Online(info);
    std::string got = take();
    auto at = got.find("    curl ");
    ASSERT_NE(at, std::string::npos) << got;
    // The inner find ends the first curl line and the outer one the second, the -H line; end + 1
    // keeps the final newline.
    auto end = got.find('\n', got.find('\n', at) + 1);
    std::string lines = got.substr(at, end + 1 - at);
    EXPECT_EQ(lines, c.lines);

    // A shell given the pasted lines calls curl with the two arguments and
    // runs nothing else.
    std::string script = "curl() { for a in \"$@\"; do printf '[%s]' \"$a\"; done; }\n" + lines;
    harlune::test::TempDir dir;
    auto ran = harlune::test::run_binary("/bin/sh", {"-c", script},
                                         harlune::test::RunOptions{.env = {"PATH=/usr/bin:/bin"}, .cwd = dir.path()});
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    EXPECT_EQ(ran.out, "[" + c.url + "/v1/models][-H][Authorization: Bearer " + c.token + "]");
    EXPECT_EQ(ran.err, "");
    // The script runs inside this directory, so a `touch pwned` that escaped its quotes would
    // leave a file here.
    EXPECT_TRUE(dir.list().empty());
  }
}

TEST_F(TextUITest, OnlineExpiryInThePastIsNegative) {
  OnlineInfo info;
  info.PublicURL = "https://x.example";
  info.ExpiresAt = now - 2500ms;  // 14:14:57; -2.5s rounds away from zero
  make(false)->Online(info);
  std::string got = take();
  EXPECT_NE(got.find("  Expires          14:14:57 (-3s)\n"), std::string::npos) << got;
}

std::vector<std::string> numbered_models(int n) {
  std::vector<std::string> models;
  for (int i = 1; i <= n; ++i) models.push_back("model-" + std::to_string(i));
  return models;
}

TEST_F(TextUITest, ProvidersBlock) {
  std::vector<ProviderInfo> list = {
      {"ollama-1", "Ollama (127.0.0.1:11434)", "http://127.0.0.1:11434", {"ollama-native", "openai"}, {"a:7b", "b"}},
      {"lmstudio", "LM Studio (127.0.0.1:1234)", "http://127.0.0.1:1234", {"openai"}, {}},
  };
  // The id and base URL are not printed. A provider without models still gets its line, with a
  // count of 0.
  make(false)->Providers(list);
  EXPECT_EQ(take(),
            "  Providers\n"
            "   - Ollama (127.0.0.1:11434)  [ollama-native,openai]  2 model(s)\n"
            "       a:7b\n"
            "       b\n"
            "   - LM Studio (127.0.0.1:1234)  [openai]  0 model(s)\n");

  make(false, true)->Providers(list);
  EXPECT_EQ(take(), "  " + esc("1", "Providers") +
                        "\n"
                        "   - Ollama (127.0.0.1:11434)  [ollama-native,openai]  2 model(s)\n"
                        "       " +
                        esc("2", "a:7b") + "\n       " + esc("2", "b") +
                        "\n"
                        "   - LM Studio (127.0.0.1:1234)  [openai]  0 model(s)\n");
}

TEST_F(TextUITest, ProvidersEmpty) {
  const std::string hint =
      "No local model servers found. Start Ollama/LM Studio/vLLM, use --provider <url>, or run `harlune install`.";
  make(false)->Providers({});
  EXPECT_EQ(take(), "  " + hint + "\n");
  make(false, true)->Providers({});
  EXPECT_EQ(take(), "  " + esc("33", hint) + "\n");
}

TEST_F(TextUITest, ProvidersModelListIsCappedUnlessVerbose) {
  struct Case {
    int models;
    bool verbose;
    int shown;
    std::string remainder;  // empty: no remainder line
  } cases[] = {
      {20, false, 8, "       ... and 12 more\n"},
      {20, true, 20, ""},
      {8, false, 8, ""},
      {9, false, 8, "       ... and 1 more\n"},
      {1, false, 1, ""},
  };
  // Without verbose at most eight models are listed, and the rest are counted: 20 - 8 = 12 more.
  // Nine models still give "1 more" instead of a ninth name. The provider's own line gives the
  // full count in each case.
  for (const Case& c : cases) {
    std::vector<ProviderInfo> list = {{"p", "P", "http://h", {"openai"}, numbered_models(c.models)}};
    make(false, false, c.verbose)->Providers(list);
    std::string want = "  Providers\n   - P  [openai]  " + std::to_string(c.models) + " model(s)\n";
    for (int i = 1; i <= c.shown; ++i) want += "       model-" + std::to_string(i) + "\n";
    want += c.remainder;
    EXPECT_EQ(take(), want) << c.models << " models, verbose " << c.verbose;
  }
}

TEST_F(TextUITest, NoEscapeByteWithoutColour) {
  // The reports pile up in the stream until the single take(), so one search covers them together.
  auto ui = make(false, false, true);
  ui->State("online", "d");
  ui->State("error", "d");
  ui->Info("i");
  ui->Warn("w");
  ui->Error("e");
  ui->Online(anonymous_session(now));
  ui->Providers({});
  std::vector<ProviderInfo> list = {{"p", "P", "http://h", {"openai"}, numbered_models(12)}};
  ui->Providers(list);
  ui->Request({"GET", "/p", "m", 500, 1ms, 3, "p1"});
  ui->Bye();
  std::string got = take();
  // Makes sure there is real output, as an empty string would pass the next check too.
  EXPECT_GT(got.size(), 500u);
  EXPECT_EQ(got.find('\x1b'), std::string::npos) << got;
}

TEST_F(TextUITest, FreeTextKeepsLineBreaksButNotControls) {
  // Line breaks and tabs stay as they are in messages, unlike in a request path, where a line
  // break is shown as \x0a.
  make(false)->Warn("first\n\tsecond\x1b]0;title\x07");
  EXPECT_EQ(take(), kStamp + "  first\n\tsecond\\x1b]0;title\\x07\n");
}

TEST_F(TextUITest, FailedStreamDoesNotSilenceLaterReports) {
  auto ui = make(false);
  // A stream with badbit set drops what is inserted until the state is cleared, and take() does
  // not clear it. The text arrives only if the UI resets the state or writes past it.
  out.setstate(std::ios::badbit);
  ui->Info("after a failure");
  EXPECT_EQ(take(), kStamp + "  after a failure\n");
}

}  // namespace
}  // namespace harlune::ui::testing
