#include "relay/reload.hpp"

#include <boost/asio/signal_set.hpp>

#include <csignal>

#include "base/signal_restart.hpp"
#include "relay/console.hpp"
#include "relay/relay.hpp"

namespace harlune::relay {

namespace {

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

struct Reloader::Watch {
  explicit Watch(asio::any_io_executor executor) : signals(executor, SIGHUP) {}
  asio::signal_set signals;
};

namespace {

// Keeps a wait armed on the set. A SIGHUP that arrives just before the
// reloader goes completes the wait successfully, and cancelling the set
// cannot take that back: the handler holds the watch only weakly and does
// nothing once it is gone (the reloader went with it).
template <class Watch>
void armHangups(const std::shared_ptr<Watch>& watch, Reloader* reloader) {
  watch->signals.async_wait([weak = std::weak_ptr<Watch>(watch), reloader](const boost::system::error_code& ec, int) {
    auto alive = weak.lock();
    if (ec || !alive) return;
    reloader->Reload();
    armHangups(alive, reloader);
  });
}

}  // namespace

Reloader::Reloader(Relay& relay, Console& console, std::string path, ConfigFlags flags)
    : relay_(relay), console_(console), path_(std::move(path)), flags_(std::move(flags)) {}

Reloader::~Reloader() {
  if (!watch_) return;
  boost::system::error_code ignored;
  watch_->signals.cancel(ignored);
  watch_->signals.clear(ignored);
}

void Reloader::WatchHangups(asio::any_io_executor executor) {
  if (watch_) return;
  watch_ = std::make_shared<Watch>(std::move(executor));
  restart_calls_after(SIGHUP);
  armHangups(watch_, this);
}

Error Reloader::Reload() {
  if (path_.empty()) {
    console_.Info("SIGHUP: started without --config, so there is no configuration file to reload");
    return {};
  }
  auto next = ResolveConfig(path_, flags_);
  if (!next) {
    // A parse error names the file already; the line names it once.
    Error cause = next.error();
    if (cause.own() == "parse " + path_ && cause.cause()) cause = cause.cause();
    console_.Error("reload " + path_ + ": " + cause.message() + " (the running configuration is kept)");
    return next.error();
  }
  std::size_t endpoints = 0;
  for (const auto& w : next->Workspaces) endpoints += w.Endpoints.size();
  std::string line = "reloaded " + path_ + ": " + counted(next->Workspaces.size(), "workspace", "workspaces") + ", " +
                     counted(endpoints, "endpoint", "endpoints");
  Relay::ReloadOutcome outcome = relay_.Reload(std::move(*next));
  if (outcome.AgentsClosed > 0) {
    line += "; closed " + counted(outcome.AgentsClosed, "agent", "agents") + " whose token or endpoint is gone";
  }
  if (outcome.RestartOnly.empty()) {
    console_.Info(line);
    return {};
  }
  std::string names;
  for (const auto& name : outcome.RestartOnly) names += (names.empty() ? "" : ", ") + name;
  line += "; " + names + " changed but take effect only at a restart";
  console_.Warn(line);
  return {};
}

}  // namespace harlune::relay
