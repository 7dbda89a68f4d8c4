// The hints and the install offer of start, against a discovery manager
// that probes only the test's own loopback servers.
#include "cli/no_model_hints.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sstream>

#include "base/json.hpp"
#include "support/async_test.hpp"
#include "support/fake_model_servers.hpp"
#include "cli/hint_texts.hpp"

namespace harlune::cli {
namespace {

using namespace std::chrono_literals;

// The tests below run the no-model hints of start against one fake server and check what is
// printed, what is asked and what is read. The fixture replaces each outside effect, from the
// terminal check to the installer, with a seam that counts or records. A test sets the server's
// spec, the flags and the typed answer first, then calls hint(), which scans and afterwards gives
// the hints. The manager of that scan stays in the fixture, so a test can also see whether a new
// server was found.
constexpr std::uint64_t GB = std::uint64_t{1} << 30;

// Keeps the free-text reports; the others play no part here.
class RecordingUI : public ui::UI {
 public:
  void Bye() override {}
  // The prefix keeps the level visible in `lines`, so a hint that arrives as an error or warning
  // fails the exact comparisons below.
  void Error(std::string_view m) override { lines.push_back("error: " + std::string(m)); }
  void Info(std::string_view m) override { lines.push_back(std::string(m)); }
  void Online(const ui::OnlineInfo&) override {}
  void Providers(std::span<const ui::ProviderInfo>) override {}
  void Request(const ui::RequestRecord&) override {}
  void State(std::string_view, std::string_view) override {}
  void Warn(std::string_view m) override { lines.push_back("warn: " + std::string(m)); }
  std::vector<std::string> lines;
};

// An input that counts its reads.
class CountingInput : public InputReader {
 public:
  explicit CountingInput(std::string text) : text_(text_input(std::move(text))) {}
  asio::awaitable<Result<std::size_t>> read(Context ctx, std::span<char> buf) override {
    // Counts calls, not bytes, and counts before the wait, so even a read that only meets the end
    // of input shows up.
    ++reads;
    co_return co_await text_->read(std::move(ctx), buf);
  }
  int reads = 0;

 private:
  std::shared_ptr<InputReader> text_;
};

class Hints : public ::testing::Test {
 protected:
  // The lambdas capture the fixture and read its flags when they are called, so a test may still
  // change `terminal` or `installCode` after construction.
  Hints() {
    seams.interactive = [this] {
      ++ttyChecks;
      return terminal;
    };
    seams.out = &out;
    // A fixed 16 GB (17179869184 bytes) keeps the real machine's memory out of the tests, which
    // expect one particular model name.
    seams.hardware = [](Context) -> asio::awaitable<install::Hardware> {
      install::Hardware hw;
      hw.RAMBytes = 16 * GB;
      co_return hw;
    };
    seams.installOllama = [this](Context ctx, std::shared_ptr<LineReader> lines) -> asio::awaitable<int> {
      ++installs;
      // The installer's own questions read on where the offer stopped.
      auto next = co_await lines->read_line(ctx);
      // A failed read is kept as its message in angle brackets, so it can't be taken for a typed
      // line.
      installerInput = next ? *next : "<" + next.error().message() + ">";
      if (interruptInstall) {
        ctx.cancel();  // the user's interrupt while the installer runs
        co_return 130;
      }
      if (installCode == 0) server.set(test::ollama_spec({"llama3.1:8b"}));  // the install brought one up
      co_return installCode;
    };
    // Gives every test an input that is already at its end, so `input` and `seams.lines` are set
    // even where no answer is typed.
    answer("");
  }

  // Replaces both the input and its line reader, so text left in the old reader is dropped and
  // `reads` starts at 0 again. It has to come before hint(), which hands over the seams.
  void answer(std::string text) {
    input = std::make_shared<CountingInput>(std::move(text));
    seams.lines = std::make_shared<LineReader>(input);
  }

  // One discovery pass over the test's server only, then the hints.
  void hint(const config::Config& cfg, ui::UI& console) {
    discovery::Options opts;
    opts.Ports = std::vector<int>{server.port()};
    manager = discovery::NewManager(io.get_executor(), opts);
    Context ctx = Context::root(io.get_executor());
    // The scan must finish first, because the hints are judged by what the manager has found. A
    // failed ASSERT leaves only hint(), and the calling test goes on.
    ASSERT_TRUE(harlune::test::run_async(io, manager->Scan(ctx)).has_value());
    ASSERT_TRUE(harlune::test::run_async(io, hintNoModels(ctx, *manager, cfg, console, seams)));
  }
  void hint(const config::Config& cfg) { hint(cfg, ui); }

  // Members are destroyed in reverse order, so the manager, which holds this context's executor,
  // goes before the context does.
  asio::io_context io;
  test::FakeModelServer server{test::ModelServerSpec{}};  // answers nothing a model server would
  std::unique_ptr<discovery::Manager> manager;
  RecordingUI ui;
  std::ostringstream out;
  std::shared_ptr<CountingInput> input;
  HintSeams seams;
  bool terminal = true;
  int ttyChecks = 0;
  int installs = 0;
  int installCode = 0;
  bool interruptInstall = false;
  std::string installerInput;  // the line the installer read first
};

// The fixture's server offers no models, so without these two settings the same call would print
// both hints and ask.
TEST_F(Hints, StayQuietWhenTheUserNamedServersOrTurnedDiscoveryOff) {
  config::Config named;
  named.Providers = {"http://127.0.0.1:1"};
  hint(named);
  config::Config off;
  off.NoDiscover = true;
  hint(off);
  EXPECT_TRUE(ui.lines.empty());
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(input->reads, 0);
}

TEST_F(Hints, SuggestAModelForServersWithoutModels) {
  server.set(test::ollama_spec({}));
  hint(config::Config{});
  EXPECT_EQ(ui.lines, (std::vector<std::string>{"Your local model server has no models yet. Download one: harlune "
                                                "install --model llama3.1:8b  (or `ollama pull llama3.1:8b`)"}));
  EXPECT_EQ(out.str(), "") << "no offer";
  EXPECT_EQ(input->reads, 0);

  ui.lines.clear();
  // The server keeps its port and only changes what it answers; the next hint() builds a new
  // manager and sees the change.
  server.set(test::ollama_spec({"qwen3:8b"}));
  hint(config::Config{});
  EXPECT_TRUE(ui.lines.empty()) << "a server with models needs no hint";

  // `ollama pull` is no advice for a server of another kind.
  ui.lines.clear();
  server.set(test::openai_spec({}));
  hint(config::Config{});
  EXPECT_EQ(ui.lines, (std::vector<std::string>{"Your local model server has no models yet. Download one: harlune "
                                                "install --model llama3.1:8b"}));
}

TEST_F(Hints, OfferAnInstallOnlyOnATerminalWithoutJSON) {
  terminal = false;
  // The waiting "y" would start an install if the offer were made by mistake, which `installs`
  // would then show.
  answer("y\n");
  hint(config::Config{});
  EXPECT_EQ(ui.lines, (std::vector<std::string>{kNoServer1, kNoServer2}));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(input->reads, 0) << "standard input is not read";
  EXPECT_EQ(installs, 0);

  // With --json the two hints are JSON events and nothing is asked.
  terminal = true;
  // The "y" is still unread and there is a terminal now, so JSON mode alone must hold the offer
  // back. The count of 0 shows that the terminal isn't even asked about.
  ttyChecks = 0;
  config::Config json;
  json.JSON = true;
  std::ostringstream events;
  auto console = ui::New(events, true, false, false);
  hint(json, *console);
  std::istringstream lines(events.str());
  std::vector<std::string> messages;
  for (std::string line; std::getline(lines, line);) {
    auto event = json::parse(line);
    ASSERT_TRUE(event && event->is_object()) << line;
    EXPECT_EQ(event->at("event"), "info");
    messages.push_back(std::string(event->at("message").as_string()));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{kNoServer1, kNoServer2}));
  EXPECT_EQ(ttyChecks, 0);
  EXPECT_EQ(installs, 0);
}

TEST_F(Hints, InstallOnAnAnswerThatStartsWithY) {
  // The first character decides: "Yes please" installs, while " y" with its leading space and "ok"
  // do not. "Y" without a line end still counts, and the empty text stands for an input that has
  // ended.
  struct Case {
    const char* answer;
    bool installs;
  } cases[] = {{"y\n", true}, {"Yes please\n", true}, {"Y", true}, {"n\n", false},
               {"\n", false}, {"", false},             {" y\n", false}, {"ok\n", false}};
  for (const Case& c : cases) {
    ui.lines.clear();
    out.str("");
    installs = 0;
    // An accepted round leaves the server offering llama3.1:8b. Without this reset the next round
    // would find that model and print no hints.
    server.set(test::ModelServerSpec{});
    answer(c.answer);
    hint(config::Config{});
    EXPECT_EQ(out.str(), "Install Ollama now? [y/N] ") << c.answer;
    EXPECT_EQ(installs, c.installs ? 1 : 0) << c.answer;
    EXPECT_EQ(ui.lines, (std::vector<std::string>{kNoServer1, kNoServer2})) << c.answer;
    // After an install the new server is known at once.
    EXPECT_EQ(manager->Providers()->size(), c.installs ? 1u : 0u) << c.answer;
  }
}

TEST_F(Hints, AnswersTypedAheadReachTheInstaller) {
  // The offer consumes "y\n" and the installer gets "yes\n" through the same LineReader. A second
  // reader over the input would lose whatever the first had already buffered.
  answer("y\nyes\n");
  hint(config::Config{});
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(installerInput, "yes\n");
}

TEST_F(Hints, CarryOnAfterAFailedInstall) {
  // With a code other than 0 the fake installer leaves the server as it was, so no provider can
  // turn up afterwards.
  installCode = 1;
  answer("y\n");
  hint(config::Config{});
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(ui.lines, (std::vector<std::string>{kNoServer1, kNoServer2, kContinuing}));
  EXPECT_TRUE(manager->Providers()->empty());
}

TEST_F(Hints, SayNothingMoreAfterAnInterruptedInstall) {
  // The fake cancels the context and returns 130. That is non-zero like the failed install above,
  // yet here the line about continuing must not follow.
  interruptInstall = true;
  answer("y\n");
  hint(config::Config{});
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(ui.lines, (std::vector<std::string>{kNoServer1, kNoServer2})) << "start is stopping, not carrying on";
  EXPECT_TRUE(manager->Providers()->empty());
}

}  // namespace
}  // namespace harlune::cli
