// `harlune start`, the default command: find the local model servers, help
// the user get one when there is none, keep looking for them in the
// background, and serve them through the tunnel until the user stops the
// agent or the tunnel server refuses it for good.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/input.hpp"
#include "config/config.hpp"
#include "discovery/manager.hpp"
#include "net/listener.hpp"
#include "tunnel/client.hpp"
#include "ui/ui.hpp"

namespace harlune::cli {

// The process's standard streams as start hands them on: to the tunnel
// client (the endpoint picker) and to the no-model hints. One line reader
// serves every question of the run (the install offer, the installer's, the
// endpoint picker's), so answers typed ahead reach the question they answer.
struct StartStreams {
  std::shared_ptr<LineReader> lines;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // The endpoint picker may ask (see startInteractive).
  bool interactive = false;
};

// True when prompts may be shown: no --json, and standard input and then
// standard output are terminals (output is not examined when input is not).
bool startInteractive(bool json, const std::function<bool(int fd)>& isTTY);

// The anonymous-session state file inside the configuration directory.
std::string anonStatePath(const EnvLookup& env);

// Fills what start sets in the tunnel client; every other field is left for
// the client's own defaults. `manager` and `ui` must outlive the client.
void fillClient(tunnel::Client& client, const config::Config& cfg, discovery::Manager& manager, ui::UI& ui,
                const std::string& configPath, const std::string& statePath, const StartStreams& streams);

// Where a bare port given to --metrics-listen listens: this machine only,
// unless the user names another address.
inline constexpr std::string_view kDefaultMetricsAddress = "127.0.0.1";

// The scrape listener of --metrics-listen ("[address:]port"); errors read
// "--metrics-listen: <why>".
Result<std::unique_ptr<net::Listener>> openMetricsListener(asio::any_io_executor executor, std::string_view listen);

// How the tunnel's run ended, told to the user; the exit code. A FatalError
// shows its message alone; no error after a signal says goodbye.
int reportRunEnd(const Error& err, const Context& ctx, ui::UI& ui);

// 0 after a stop by signal (or the end of an anonymous session), 1 when the
// tunnel failed.
asio::awaitable<int> cmdStart(Context ctx, discovery::Manager& manager, const config::Config& cfg, ui::UI& ui,
                              const std::string& configPath, StartStreams streams);

}  // namespace harlune::cli
