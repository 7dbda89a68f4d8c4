#include "install/container_watch.hpp"

#include <sstream>

#include "base/terminal_text.hpp"
#include "base/text.hpp"

namespace harlune::install {

namespace {

// The states in which a container's server will not answer without someone
// starting it again; Docker shows "restarting" between two runs of a
// container that keeps exiting.
bool stopped(std::string_view status) {
  return status == "exited" || status == "dead" || status == "restarting" || status == "removing";
}

}  // namespace

asio::awaitable<Error> ContainerWatch::Check(Executor& exec, Context ctx) {
  std::vector<std::string> inspect = {"docker", "inspect", "--format", "{{.State.Status}} {{.RestartCount}}", Name};
  Captured state = co_await exec.Output(ctx, std::move(inspect));
  if (state.Err) co_return Error();
  std::istringstream words(state.Text);
  std::string status;
  long count = -1;
  words >> status >> count;
  const bool restarted = restarts && count > *restarts;
  if (!restarts && count >= 0) restarts = count;
  if (!stopped(status) && !restarted) co_return Error();

  // The container writes its log to both of its streams; Output keeps only
  // standard output, so the shell joins them.
  std::vector<std::string> logs = {
      "sh", "-c", "docker logs --tail " + std::to_string(kContainerLogLines) + " " + text::shell_quote(Name) + " 2>&1"};
  Captured tail = co_await exec.Output(ctx, std::move(logs));
  std::string message = "the " + Name + " container stopped before its server answered";
  std::string lines;
  std::istringstream in(tail.Text);
  for (std::string line; std::getline(in, line);) {
    if (text::trim(line).empty()) continue;
    lines += "\n  " + text::terminal_safe(line);
  }
  if (lines.empty()) {
    message += "; see `docker logs " + Name + "`";
  } else {
    message += "; its last log lines:" + lines + "\n(all of it: `docker logs " + Name + "`)";
  }
  co_return Error::make(std::move(message));
}

}  // namespace harlune::install
