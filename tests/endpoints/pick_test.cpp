/*
 * Drives the interactive endpoint question with scripted input and compares everything it prints.
 * A helper runs one question on its own event loop and returns the chosen endpoint or error
 * together with the output. The line reader stays with the test, which lets it check that input
 * after the answer is still there for a later reader. Further tests cover control characters in
 * server text and a cancellation while the question is waiting.
 */
#include "endpoints/pick.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sstream>

#include "support/async_test.hpp"
#include "support/silent_input.hpp"

namespace harlune::endpoints {
namespace {

struct Asked {
  // Starts as a failure, so a question that does not end in time is reported as an error and not
  // as some endpoint.
  Result<Endpoint> got = fail(Error::make("the question did not finish"));
  std::string out;
};

Asked ask(LineReader& lines, std::span<const Endpoint> candidates) {
  asio::io_context io;
  Context ctx = Context::root(io.get_executor());
  std::ostringstream out;
  Asked asked;
  auto got = harlune::test::run_async(io, Pick(ctx, lines, out, candidates));
  if (got) asked.got = std::move(*got);
  asked.out = out.str();
  return asked;
}

std::vector<Endpoint> candidates() {
  Endpoint a;
  a.Slug = "team-a";
  a.Name = "Team A";
  a.Machines = {.Online = 1, .Total = 2};
  Endpoint b;
  b.Slug = "team-b";
  b.Name = "Team B";
  b.Machines = {.Online = 0, .Total = 3};
  // Its slug looks like the number 2 but it stands third in the menu, so "02" tells a match by
  // slug from a match by position.
  Endpoint numeric;
  numeric.Slug = "02";
  numeric.Name = "Zero two";
  return {a, b, numeric};
}

constexpr const char* kMenu =
    "Choose an endpoint to serve:\n"
    "  1) Team A  (team-a)  1/2 machines online\n"
    "  2) Team B  (team-b)  0/3 machines online\n"
    "  3) Zero two  (02)  0/0 machines online\n";
constexpr const char* kPrompt = "Number or slug [1-3]: ";
constexpr const char* kInvalid = "Not a valid choice.\n";

// The question is put at most three times. An empty line uses up a try without the "not valid"
// text, and a wrong one prints it. Running out of tries and running out of input give different
// errors. The number with 22 digits must count as a wrong answer and not overflow into a valid
// one.
TEST(Pick, Answers) {
  struct Case {
    std::string input;
    std::string wantSlug;    // empty: an error
    std::string wantError;
    std::string wantAfterMenu;  // what follows the menu on the output
  } cases[] = {
      {"2\n", "team-b", "", std::string(kPrompt)},
      {"  TEAM-A \r\n", "team-a", "", std::string(kPrompt)},
      {"02\n", "02", "", std::string(kPrompt)},  // a leading zero makes it a slug
      {"+2\n2x\n1\n", "team-a", "", std::string(kPrompt) + kInvalid + kPrompt + kInvalid + kPrompt},
      {"0\n4\n2", "team-b", "", std::string(kPrompt) + kInvalid + kPrompt + kInvalid + kPrompt},  // answer at end of input
      {"\n \n\r\n1\n", "", "no valid endpoint chosen", std::string(kPrompt) + kPrompt + kPrompt},  // empty answers count
      {"x\ny\nz\n", "", "no valid endpoint chosen",
       std::string(kPrompt) + kInvalid + kPrompt + kInvalid + kPrompt + kInvalid},
      {"", "", "no endpoint chosen", std::string(kPrompt)},
      {"nope", "", "no endpoint chosen", std::string(kPrompt) + kInvalid},
      {"9999999999999999999999\n3\n", "02", "", std::string(kPrompt) + kInvalid + kPrompt},
  };
  for (const Case& c : cases) {
    LineReader lines(text_input(c.input));
    // The candidates are a temporary seen through a span. That works because ask runs the question
    // to its end before the full expression is over.
    auto [got, out] = ask(lines, candidates());
    // Shows line breaks and other control characters in escaped form, so a failing case can be
    // identified.
    std::string label = ::testing::PrintToString(c.input);
    if (c.wantSlug.empty()) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message(), c.wantError) << label;
    } else {
      ASSERT_TRUE(got) << label << ": " << got.error().message();
      EXPECT_EQ(got->Slug, c.wantSlug) << label;
    }
    EXPECT_EQ(out, std::string(kMenu) + c.wantAfterMenu) << label;
  }
}

TEST(Pick, LeavesWhatFollowsTheAnswerForTheNextQuestion) {
  LineReader lines(text_input("1\nnext reader's line\n"));
  auto [got, out] = ask(lines, candidates());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Slug, "team-a");
  asio::io_context io;
  // A different event loop is used here, so the remaining line must be held by the reader and not
  // by the loop that asked.
  auto rest = harlune::test::run_async(io, lines.read_line(Context::root(io.get_executor())));
  ASSERT_TRUE(rest && *rest);
  EXPECT_EQ(**rest, "next reader's line\n");
}

// Names and slugs come from the server: control characters in them are
// shown escaped, and the slug is still chosen by its real spelling.
TEST(Pick, ServerTextIsPrintedTerminalSafe) {
  Endpoint hostile;
  hostile.Slug = "evil\x1b]0;owned\x07";
  hostile.Name = "Red\x1b[31m\nFake line\x9b";
  hostile.Machines = {.Online = 1, .Total = 1};
  const std::vector<Endpoint> list{hostile};
  LineReader lines(text_input("1\n"));
  auto [got, out] = ask(lines, list);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Slug, hostile.Slug);
  // The doubled backslashes stand for printed ones: the escape byte 0x1b appears as the four
  // characters \x1b, and the line break in the name as \x0a, so it cannot start a fake menu line.
  EXPECT_EQ(out, "Choose an endpoint to serve:\n"
                 "  1) Red\\x1b[31m\\x0aFake line\\x9b  (evil\\x1b]0;owned\\x07)  1/1 machines online\n"
                 "Number or slug [1-1]: ");
  for (char c : out) {
    if (c == '\n') continue;
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as below 0x20.
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << "raw control byte in " << out;
  }
}

// A stop (Ctrl-C) while the question waits ends it with the stop's cause.
TEST(Pick, AStopWhileTheQuestionWaitsEndsIt) {
  asio::io_context io;
  Context ctx = Context::root(io.get_executor());
  LineReader lines(std::make_shared<harlune::test::SilentInput>());
  std::ostringstream out;
  const Error stop = Error::make("interrupted");
  // Runs on the same loop as the question and stops it after 20 ms. It holds references to this
  // test's locals, which outlive the loop's run.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await ctx.sleep(std::chrono::milliseconds(20));
    ctx.cancel(stop);
  }, asio::detached);
  auto got = harlune::test::run_async(io, Pick(ctx, lines, out, candidates()));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  // The question must return the very error given to cancel, not a general "cancelled" or "no
  // endpoint chosen".
  EXPECT_TRUE(got->error().is(stop)) << got->error().message();
  EXPECT_EQ(out.str(), std::string(kMenu) + kPrompt);
}

}  // namespace
}  // namespace harlune::endpoints
