/*
 * Starts the relay from its command line and keeps it running until a signal ends it. run parses
 * into Flags, answers help, usage errors and --version before any configuration is read, then
 * builds the console, event loop, relay and reloader in that order, opens the listeners and hands
 * the serving coroutine to the loop. The same registerFlags table feeds the parser in run and the
 * list in DescribeCommandLine, while UsageText is written out by hand.
 */
#include "relay/run.hpp"

#include <boost/asio/io_context.hpp>

#include <ostream>
#include <sstream>
#include <unistd.h>

#include "base/build_info.hpp"
#include "base/flags.hpp"
#include "base/run_loop.hpp"
#include "relay/config.hpp"
#include "relay/console.hpp"
#include "relay/relay.hpp"
#include "relay/reload.hpp"
#include "ui/ui.hpp"

namespace harlune::relay {

// Built once, on the first call, since the --listen default is spliced in from kDefaultListen; the
// reference stays valid for the rest of the program. A flag added to registerFlags must be added
// here too, as nothing derives this text from the table.
const std::string& UsageText() {
  static const std::string text = std::string(
                                      "harlune-relay - the self-hostable tunnel server for harlune agents\n"
                                      "\n"
                                      "Usage:\n"
                                      "  harlune-relay [flags]\n"
                                      "\n"
                                      "Flags:\n"
                                      "  --config <file>            JSON configuration: workspaces, tokens, API keys, endpoints,\n"
                                      "                             limits (see the README); SIGHUP rereads it\n"
                                      "  --listen <address:port>    where to listen (default ") +
                                  std::string(kDefaultListen) +
                                  ")\n"
                                  "  --metrics-listen <address:port>\n"
                                  "                             serve Prometheus metrics at GET /metrics there, never on\n"
                                  "                             the public listener (a bare port means 127.0.0.1; default off)\n"
                                  "  --public-url <url>         base of the public URLs, e.g. https://relay.example.com\n"
                                  "                             (default: derived from --listen)\n"
                                  "  --tls-cert <file>          serve TLS with this PEM certificate chain ...\n"
                                  "  --tls-key <file>           ... and this PEM private key\n"
                                  "  --no-anonymous             refuse anonymous sessions\n"
                                  "  --min-agent-version <v>    refuse agents older than this version\n"
                                  "  --trust-proxy              take the caller's address from X-Forwarded-For\n"
                                  "                             (only behind a proxy that sets it)\n"
                                  "  --json                     one JSON object per output line\n"
                                  "  --version                  print the version and exit\n"
                                  "\n"
                                  "Fleet (several relays sharing their routing through Redis; all optional):\n"
                                  "  --redis <url>              redis://[[user]:password@]host[:port][/db], or rediss://\n"
                                  "                             for TLS (?ca=<file> trusts one more CA)\n"
                                  "  --node-id <id>             this node's name in the fleet (default: the host name)\n"
                                  "  --peer-listen <address:port>\n"
                                  "                             where other nodes forward requests to this one\n"
                                  "  --peer-url <url>           how other nodes reach --peer-listen\n"
                                  "  --fleet-secret <secret>    shared by every node (at least 16 bytes); prefer the\n"
                                  "                             configuration file, where other users cannot see it\n";
  return text;
}

namespace {

// Only config and overrides reach the reloader; json and version act once, at start.
struct Flags {
  std::string config;
  ConfigFlags overrides;  // over the file, at start and at every reload
  bool json = false, version = false;
};

// Parsing writes the values straight into these fields, so flags must outlive any use of set to
// parse.
void registerFlags(FlagSet& set, Flags& flags) {
  set.string_var(flags.config, "config", "configuration file");
  set.string_var(flags.overrides.Listen, "listen", "listen address");
  set.string_var(flags.overrides.PublicURL, "public-url", "public base URL");
  set.string_var(flags.overrides.MetricsListen, "metrics-listen", "serve Prometheus metrics on this address");
  set.string_var(flags.overrides.TLSCert, "tls-cert", "TLS certificate");
  set.string_var(flags.overrides.TLSKey, "tls-key", "TLS key");
  set.string_var(flags.overrides.MinAgentVersion, "min-agent-version", "minimum agent version");
  set.bool_var(flags.overrides.NoAnonymous, "no-anonymous", "refuse anonymous sessions");
  set.bool_var(flags.overrides.TrustProxy, "trust-proxy", "take the caller's address from X-Forwarded-For");
  set.string_var(flags.overrides.Redis, "redis", "Redis URL of the fleet");
  set.string_var(flags.overrides.NodeID, "node-id", "this node's id in the fleet");
  set.string_var(flags.overrides.PeerListen, "peer-listen", "where other nodes forward requests to this one");
  set.string_var(flags.overrides.PeerURL, "peer-url", "how other nodes reach the peer listener");
  set.string_var(flags.overrides.FleetSecret, "fleet-secret", "secret shared by the fleet's nodes");
  set.bool_var(flags.json, "json", "one JSON object per output line");
  set.bool_var(flags.version, "version", "print the version and exit");
}

}  // namespace

// No parse is run here: flags only gives the table fields to bind to, and the stream only
// satisfies the constructor.
completion::CommandLine DescribeCommandLine() {
  std::ostringstream unused;
  Flags flags;
  FlagSet set("harlune-relay", unused);
  registerFlags(set, flags);
  return completion::CommandLine{.Program = "harlune-relay", .Flags = set.list(), .Commands = {}};
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Flags flags;
  FlagSet set("harlune-relay", err);
  registerFlags(set, flags);
  set.set_usage([&err] { err << UsageText(); });
  auto rest = set.parse(args);
  // A request for help also arrives as a parse error, but one that exits 0; a real usage error
  // exits 2.
  if (!rest) return rest.error().is(flag_help()) ? 0 : 2;
  // Parsing has succeeded by now, so the usage text is written here explicitly. The test comes
  // before --version, so a stray argument exits 2 even with that flag.
  if (!rest->empty()) {
    err << "unexpected argument " << (*rest)[0] << "\n\n" << UsageText();
    return 2;
  }
  if (flags.version) {
    out << "harlune-relay " << build::Version << " (" << build::Commit << ", " << build::Time << ") " << build::OS
        << "/" << build::Arch << "\n";
    return 0;
  }

  auto config = ResolveConfig(flags.config, flags.overrides);
  if (!config) {
    err << "error: " << config.error().message() << "\n";
    return 1;
  }

  // The colour test needs a descriptor, which a std::ostream does not expose, so standard output's
  // is named directly.
  Console console(out, flags.json, ui::ColorEnabled(STDOUT_FILENO));
  // The hint 1 tells Asio that a single thread runs this loop. io is declared before relay and
  // reloader, so it is destroyed after them.
  asio::io_context io(1);
  Relay relay(io.get_executor(), std::move(*config), console);
  // Holds references to relay and console, so it is declared after them and destroyed before them.
  // The path and flags are copied for later reloads.
  Reloader reloader(relay, console, flags.config, flags.overrides);
  reloader.WatchHangups(io.get_executor());
  // Listening comes before the loop runs, so an address in use ends in exit code 1 with nothing
  // served yet.
  if (Error e = relay.Listen()) {
    err << "error: " << e.message() << "\n";
    return 1;
  }
  // The coroutine reaches relay through this closure's capture, so the closure is a named local
  // that must outlive the run of the loop.
  auto serve = [&](Context ctx) -> asio::awaitable<int> {
    co_await relay.Run(std::move(ctx));
    co_return 0;
  };
  return run_until_signal(io, serve, err);
}

}  // namespace harlune::relay
