/*
 * Feeds whole response bodies to PullStream in pieces of a chosen size, then looks at the error,
 * the success flag and the printed progress. The feed helper calls Feed until the body is used up
 * or an error appears, and calls End when there was no error. The tests cover the limit on line
 * length and the record with which a server reports a failure.
 */
#include "install/pull_stream.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace harlune::install {
namespace {

// Feeds `body` cut into pieces of `piece` bytes and ends the stream.
struct Fed {
  Error error;
  bool succeeded = false;
  std::string printed;
};
Fed feed(std::string_view body, std::size_t piece, std::size_t limit) {
  std::ostringstream out;
  Progress progress(out, false);
  PullStream stream(progress, limit);
  Fed fed;
  while (!body.empty() && !fed.error) {
    fed.error = stream.Feed(body.substr(0, piece));
    // The last piece may be shorter than `piece`, and remove_prefix past the end is undefined.
    body.remove_prefix(std::min(piece, body.size()));
  }
  if (!fed.error) fed.error = stream.End();
  fed.succeeded = stream.Succeeded();
  fed.printed = out.str();
  return fed;
}

TEST(PullStream, RefusesALineOverTheLimitWhereverTheBodyIsCut) {
  // The JSON around the text takes 13 bytes, 11 before it and 2 after, so 27 letters make a line
  // of 40.
  const std::string atLimit = "{\"status\":\"" + std::string(40 - 13, 'a') + "\"}";  // 40 bytes
  ASSERT_EQ(atLimit.size(), 40u);
  const std::string overLimit = "{\"status\":\"" + std::string(41 - 13, 'a') + "\"}";
  // With 40 the first piece ends just before the line break, with 41 just after it. The break
  // itself does not count towards the limit.
  for (std::size_t piece : {1u, 7u, 40u, 41u, 1000u}) {
    SCOPED_TRACE(piece);
    Fed ok = feed(atLimit + "\n{\"status\":\"success\"}\n", piece, 40);
    EXPECT_FALSE(ok.error) << ok.error.message();
    EXPECT_TRUE(ok.succeeded);
    EXPECT_EQ(ok.printed, "  " + std::string(27, 'a') + "\n  success\n");

    // Also the last line, which has no line break.
    for (const std::string& body : {overLimit + "\n{\"status\":\"success\"}\n", "{\"status\":\"x\"}\n" + overLimit}) {
      Fed refused = feed(body, piece, 40);
      ASSERT_TRUE(refused.error);
      EXPECT_TRUE(refused.error.as<PullBrokenKind>());
      EXPECT_EQ(refused.error.message(), "a progress line is longer than 40 bytes");
      EXPECT_FALSE(refused.succeeded);
    }
  }
  std::ostringstream out;
  Progress progress(out, false);
  PullStream stream(progress);
  EXPECT_EQ(stream.Feed(std::string(kMaxPullLine + 1, 'x') + "\n").message(),
            "a progress line is longer than 1 MiB");
}

TEST(PullStream, AnErrorRecordEndsTheStreamWithTheServersWords) {
  Fed fed = feed("{\"status\":\"pulling manifest\"}\r\n{\"error\":\"file does not exist\"}\n{\"status\":\"success\"}\n",
                 5, kMaxPullLine);
  ASSERT_TRUE(fed.error);
  // PullBrokenKind marks a damaged stream; a failure the server states in a record does not carry
  // it.
  EXPECT_FALSE(fed.error.as<PullBrokenKind>());
  EXPECT_TRUE(fed.error.message().starts_with("model download failed: file does not exist (check the model name at "))
      << fed.error.message();
  EXPECT_FALSE(fed.succeeded);
}

}  // namespace
}  // namespace harlune::install
