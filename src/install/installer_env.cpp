// What the installer reads from the machine before it plans: local tools,
// Docker's runtimes and containers, an Ollama outside the search path.
#include <sys/stat.h>

#include <sstream>

#include "base/text.hpp"
#include "install/installer.hpp"
#include "install/runners.hpp"

namespace harlune::install {

EnvLookup Installer::getenv() const { return Getenv ? Getenv : EnvLookup(process_env); }

bool Installer::exists(const std::string& path) const {
  // An injected pathExists replaces the filesystem check entirely. Otherwise stat follows
  // symlinks, so a dangling link counts as absent.
  if (pathExists) return pathExists(path);
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Env Installer::localEnv() const {
  Env e;
  e.HostOS = HostOS;
  e.Home = Home;
  e.Root = Root;
  // The lambda captures its own shared pointer rather than this, so the returned Env can outlive
  // the installer.
  std::shared_ptr<Executor> exec = Exec;
  e.LookPath = [exec](std::string_view name) { return exec->LookPath(std::string(name)).has_value(); };
  e.OllamaService = HostOS == "linux" && OllamaSystemdUnit([this](const std::string& path) { return exists(path); });
  return e;
}

asio::awaitable<Env> Installer::env(Context ctx) {
  Env e = localEnv();
  if (!e.has("docker")) co_return e;

  std::vector<std::string> runtimes = {"docker", "info", "--format", "{{json .Runtimes}}"};
  Captured info = co_await Exec->Output(ctx.with_timeout(dockerProbeTimeout), std::move(runtimes));
  // A failed or timed-out probe leaves DockerNVIDIA untouched; it does not end the run.
  if (!info.Err && text::to_lower(info.Text).find("nvidia") != std::string::npos) e.DockerNVIDIA = true;

  std::vector<std::string> names = {"docker", "ps", "-a", "--format", "{{.Names}}"};
  Captured ps = co_await Exec->Output(ctx.with_timeout(dockerProbeTimeout), std::move(names));
  if (!ps.Err) {
    std::istringstream words(ps.Text);
    // Container names hold no whitespace, so splitting on it yields one name each. With -a,
    // stopped containers are listed too, as they still occupy their names.
    for (std::string name; words >> name;) e.Containers.insert(name);
  }
  co_return e;
}

std::string Installer::findOllama() const {
  for (const std::string& candidate : OllamaCandidates(HostOS, getenv())) {
    // List order decides when several exist; callers take an empty result as not found.
    if (exists(candidate)) return candidate;
  }
  return {};
}

}  // namespace harlune::install
