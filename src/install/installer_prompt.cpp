// The installer's conversation with the user: the runner picker, the
// confirmation and the help listing of runners and model shortcuts.
#include <cstdio>
#include <ostream>

#include "base/text.hpp"
#include "install/catalogue.hpp"
#include "install/installer.hpp"
#include "install/outside_urls.hpp"

namespace harlune::install {

namespace {

std::string joined(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? std::string(sep) : "") + words[i];
  return out;
}

// `s` left-aligned in `width` columns.
std::string column(std::string_view s, size_t width) {
  std::string out(s);
  // Pads only: text already at or past the width is kept whole, with no cut.
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// The number at the start of `line` ("2", "+2", "2 please"), or nullopt.
std::optional<long long> leadingNumber(std::string_view line) {
  size_t i = 0;
  bool negative = false;
  // A sign is accepted, so "-2" parses as -2 and is left for the caller's range check to reject; a
  // lone "-" fails on the next line.
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  if (i >= line.size() || line[i] < '0' || line[i] > '9') return std::nullopt;
  long long n = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    // Checked before multiplying, so n stays near 10 * 2^40 at most and cannot overflow however
    // many digits are typed.
    if (n > (1LL << 40)) return std::nullopt;  // far beyond any choice
    n = n * 10 + (line[i] - '0');
  }
  return negative ? -n : n;
}

}  // namespace

asio::awaitable<Result<std::string>> Installer::readLine(Context ctx) {
  // Created on first use and kept, so pick and Confirm share one reader; a fresh one per question
  // could lose input the previous one had already buffered.
  if (!inr) inr = std::make_shared<LineReader>(In, 4096);
  auto line = co_await inr->read_line(std::move(ctx));
  if (!line) co_return fail(line.error());
  co_return std::string(text::trim(*line));
}

asio::awaitable<bool> Installer::Confirm(Context ctx, std::string_view question) {
  *Out << question << " [y/N] " << std::flush;
  auto answer = co_await readLine(std::move(ctx));
  // A failed read counts as a refusal; Run checks ctx.done() afterwards to tell an interrupt from
  // a plain no.
  if (!answer) co_return false;
  const std::string word = text::to_lower(*answer);
  co_return word == "y" || word == "yes";
}

// Returns nullopt both when the read fails and when the choice is invalid; Run separates an
// interrupt from the rest through ctx.done().
asio::awaitable<std::optional<std::string>> Installer::pick(Context ctx) {
  std::ostream& out = *Out;
  auto runners = Runners();
  out << "What do you want to install?\n";
  for (size_t i = 0; i < runners.size(); ++i) {
    out << "  " << i + 1 << ") " << column(runners[i].Name, 9) << " " << runners[i].Description
        << (i == 0 ? " (recommended)" : "") << "\n";
  }
  out << "Model shortcuts also work: harlune install " << joined(FamilyNames(), "|") << "\nChoice [1]: " << std::flush;

  auto line = co_await readLine(std::move(ctx));
  if (!line) co_return std::nullopt;  // the run was interrupted
  if (line->empty()) co_return runners.front().Name;
  if (auto n = leadingNumber(*line)) {
    // The menu counts from 1, so "2" gives runners[1]. A number out of range, such as "0", falls
    // through to the name comparison and then to the error.
    if (*n >= 1 && *n <= static_cast<long long>(runners.size())) co_return runners[*n - 1].Name;
  }
  for (const Runner& runner : runners) {
    if (text::equal_fold(*line, runner.Name)) co_return runner.Name;
  }
  *Err << "error: invalid choice\n";
  co_return std::nullopt;
}

// Writes to a given stream because Run sends this list to the error output when no runner is named
// and there is no terminal.
void PrintOptions(std::ostream& w) {
  auto runners = Runners();
  w << "Runners:\n";
  for (size_t i = 0; i < runners.size(); ++i) {
    w << "  " << column(runners[i].Name, 10) << " " << runners[i].Description << (i == 0 ? " (default)" : "") << "\n";
  }
  w << "\nModel shortcuts (installs Ollama if missing, then downloads a model sized for this machine):\n  "
    << joined(FamilyNames(), ", ") << "\n";
  w << "\nExamples:\n  harlune install ollama\n  harlune install qwen\n  harlune install ollama --model llama3.2:3b\n"
       "  harlune install llamacpp --method docker\n  LM Studio is a GUI app: download it from "
    << urls::LMStudioHome << "\n";
}

}  // namespace harlune::install
