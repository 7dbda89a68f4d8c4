// The progress stream of a model pull, as a local Ollama (or whatever
// answers in its place) sends it. The input is "<flags><limit>\n<cut
// points>\n<body>": the flags pick a terminal or a log, the limit byte the
// longest line accepted (small, so that the fuzzer reaches it), and the body
// is fed whole and again in pieces cut where the second line says.
//
// The outcome and what is printed do not depend on the cuts; a line longer
// than the limit ends the stream; the output holds no control character but
// the line breaks and the bar's carriage return. Percentages are 0 to 100
// for any pair of numbers (a bar drawn from one outside would not fit its
// cells).
#include <sstream>

#include "fuzz_target.hpp"
#include "install/pull_stream.hpp"

using namespace harlune;

namespace {

struct Run {
  std::string printed;
  std::string error;
  bool broken = false;
  bool succeeded = false;
};

// Feeds `body` in the pieces `sizes` gives (the rest in one last piece) and
// ends the stream as the installer does.
Run feed(bool tty, std::size_t limit, std::string_view body, std::string_view sizes) {
  std::ostringstream out;
  install::Progress progress(out, tty);
  install::PullStream stream(progress, limit);
  Run run;
  Error e;
  for (unsigned char c : sizes) {
    if (body.empty()) break;
    std::size_t n = std::min<std::size_t>(body.size(), std::size_t(c) + 1);
    e = stream.Feed(body.substr(0, n));
    body.remove_prefix(n);
    if (e) break;
  }
  if (!e && !body.empty()) e = stream.Feed(body);
  if (!e) e = stream.End();
  progress.Finish();
  run.printed = out.str();
  run.error = e.message();
  run.broken = e.as<install::PullBrokenKind>() != nullptr;
  run.succeeded = stream.Succeeded();
  return run;
}

// The longest line of `body` that the stream reached before an error.
std::size_t longestLine(std::string_view body) {
  std::size_t longest = 0;
  while (!body.empty()) {
    std::size_t nl = body.find('\n');
    longest = std::max(longest, std::min(nl, body.size()));
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return longest;
}

void checkPrinted(const std::string& printed) {
  for (unsigned char c : printed) {
    FUZZ_CHECK(c >= 0x20 || c == '\n' || c == '\r', printed);
    FUZZ_CHECK(c != 0x7f, printed);
  }
}

}  // namespace

FUZZ_TARGET(pull_progress) {
  fuzz::Reader in{input};
  const bool tty = (in.byte() & 1) != 0;
  const std::size_t limit = 16 + std::size_t(in.byte()) * 4;
  in.next();
  std::string_view cuts = in.next();
  std::string_view body = in.rest;

  Run whole = feed(tty, limit, body, {});
  Run pieces = feed(tty, limit, body, cuts);
  FUZZ_CHECK(whole.error == pieces.error && whole.printed == pieces.printed && whole.succeeded == pieces.succeeded,
             "the outcome depends on the cuts: " + whole.error + " / " + pieces.error);
  checkPrinted(whole.printed);
  // Without an error every line was within the limit; a stream broken off
  // had a line over it.
  if (whole.error.empty()) FUZZ_CHECK(longestLine(body) <= limit, "a line over the limit was accepted");
  if (whole.broken) FUZZ_CHECK(longestLine(body) > limit, "a line within the limit was refused");

  // The first sixteen bytes of the body as two numbers, any sign and size.
  fuzz::Reader numbers{body};
  std::uint64_t completed = 0, total = 0;
  for (int i = 0; i < 8; ++i) completed = (completed << 8) | numbers.byte();
  for (int i = 0; i < 8; ++i) total = (total << 8) | numbers.byte();
  int pct = install::Percent(static_cast<std::int64_t>(completed), static_cast<std::int64_t>(total));
  FUZZ_CHECK(pct >= 0 && pct <= 100, std::to_string(pct));
}
