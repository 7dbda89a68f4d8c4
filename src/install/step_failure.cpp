#include "install/step_failure.hpp"

#include "base/child_process.hpp"
#include "base/terminal_text.hpp"
#include "base/text.hpp"

namespace harlune::install {

namespace {

constexpr std::string_view kDockerHint =
    " (is the Docker daemon running? On Linux you may need to be in the docker group or use sudo)";
constexpr std::size_t kLineLimit = 300;

// What Docker says when its daemon is down or its socket is not ours to use.
bool dockerAccessProblem(std::string_view text) {
  const std::string lower = text::to_lower(text);
  for (std::string_view sign : {"permission denied", "cannot connect to the docker daemon", "is the docker daemon running",
                                "docker.sock"}) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string FailureLine(std::string_view said) {
  std::string_view fallback;
  while (!said.empty()) {
    const std::size_t end = said.find('\n');
    const std::string_view line = text::trim(said.substr(0, end));
    said = end == std::string_view::npos ? std::string_view() : said.substr(end + 1);
    // Docker ends its errors with "See 'docker run --help'." or "Run 'docker
    // run --help' for more information": no news to the user.
    if (line.empty() || line.starts_with("See '") || line.starts_with("Run '")) continue;
    if (text::to_lower(line).find("error") != std::string::npos) {
      fallback = line;
      break;
    }
    if (fallback.empty()) fallback = line;
  }
  std::string out = text::terminal_safe(fallback.substr(0, kLineLimit));
  if (fallback.size() > kLineLimit) out += "...";
  return out;
}

Error StepFailed(const Step& step, const Error& cause, std::string_view said) {
  const std::string line = FailureLine(said);
  std::string message = step.Title + " failed: ";
  message += line.empty() ? cause.message() : line + " (" + cause.message() + ")";
  if (!step.Argv.empty() && step.Argv.front() == "docker" &&
      (dockerAccessProblem(said) || dockerAccessProblem(cause.message()))) {
    message += kDockerHint;
  }
  // The step's exit kind stays readable: a step killed by the user's
  // Ctrl-C is a cancel, not a failure.
  if (const auto* exit = cause.as<proc::ExitKind>()) return Error::with(*exit, std::move(message));
  return Error::make(std::move(message));
}

}  // namespace harlune::install
