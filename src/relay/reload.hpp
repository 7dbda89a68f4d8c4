// Rereading the configuration while the relay runs: on SIGHUP the relay
// takes the file given with --config again, with the command line's flags
// over it as at start-up, without dropping agents or callers. A file that
// does not load is refused with one error line and changes nothing.
// Loop-thread only.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "relay/config.hpp"

namespace harlune::relay {

class Console;
class Relay;

class Reloader {
 public:
  // `path` is the --config file, empty when the relay started without one.
  // `relay` and `console` must outlive the reloader.
  Reloader(Relay& relay, Console& console, std::string path, ConfigFlags flags);
  // Stops watching for SIGHUP.
  ~Reloader();
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // Reloads on every SIGHUP from now on, until the reloader is gone.
  void WatchHangups(asio::any_io_executor executor);

  // Rereads the file and hands it to the relay, and says so in one line:
  // what changed only at a restart, how many agents were closed, or, for a
  // file that does not load, "reload <path>: <cause>". Returns that cause
  // (the running configuration is then kept).
  Error Reload();

 private:
  struct Watch;

  Relay& relay_;
  Console& console_;
  std::string path_;
  ConfigFlags flags_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace harlune::relay
