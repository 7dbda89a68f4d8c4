#include "relay/run.hpp"

#include <boost/asio/io_context.hpp>

#include <ostream>
#include <unistd.h>

#include "base/build_info.hpp"
#include "base/flags.hpp"
#include "base/run_loop.hpp"
#include "relay/config.hpp"
#include "relay/console.hpp"
#include "relay/relay.hpp"
#include "ui/ui.hpp"

namespace harlune::relay {

const std::string& UsageText() {
  static const std::string text = std::string(
                                      "harlune-relay - the self-hostable tunnel server for harlune agents\n"
                                      "\n"
                                      "Usage:\n"
                                      "  harlune-relay [flags]\n"
                                      "\n"
                                      "Flags:\n"
                                      "  --config <file>            JSON configuration: workspaces, tokens, API keys, endpoints,\n"
                                      "                             limits (see the README)\n"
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
                                  "  --version                  print the version and exit\n";
  return text;
}

namespace {

struct Flags {
  std::string config, listen, publicURL, tlsCert, tlsKey, minVersion, metricsListen;
  bool noAnonymous = false, trustProxy = false, json = false, version = false;
};

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Flags flags;
  FlagSet set("harlune-relay", err);
  set.string_var(flags.config, "config", "configuration file");
  set.string_var(flags.listen, "listen", "listen address");
  set.string_var(flags.publicURL, "public-url", "public base URL");
  set.string_var(flags.metricsListen, "metrics-listen", "metrics listen address");
  set.string_var(flags.tlsCert, "tls-cert", "TLS certificate");
  set.string_var(flags.tlsKey, "tls-key", "TLS key");
  set.string_var(flags.minVersion, "min-agent-version", "minimum agent version");
  set.bool_var(flags.noAnonymous, "no-anonymous", "");
  set.bool_var(flags.trustProxy, "trust-proxy", "");
  set.bool_var(flags.json, "json", "");
  set.bool_var(flags.version, "version", "");
  set.set_usage([&err] { err << UsageText(); });
  auto rest = set.parse(args);
  if (!rest) return rest.error().is(flag_help()) ? 0 : 2;
  if (!rest->empty()) {
    err << "unexpected argument " << (*rest)[0] << "\n\n" << UsageText();
    return 2;
  }
  if (flags.version) {
    out << "harlune-relay " << build::Version << " (" << build::Commit << ", " << build::Time << ") " << build::OS
        << "/" << build::Arch << "\n";
    return 0;
  }

  Config config;
  if (!flags.config.empty()) {
    auto loaded = LoadConfig(flags.config);
    if (!loaded) {
      err << "error: " << loaded.error().message() << "\n";
      return 1;
    }
    config = std::move(*loaded);
  }
  if (!flags.listen.empty()) config.Listen = flags.listen;
  if (!flags.publicURL.empty()) config.PublicURL = flags.publicURL;
  if (!flags.metricsListen.empty()) config.MetricsListen = flags.metricsListen;
  if (!flags.tlsCert.empty()) config.TLSCert = flags.tlsCert;
  if (!flags.tlsKey.empty()) config.TLSKey = flags.tlsKey;
  if (!flags.minVersion.empty()) config.MinAgentVersion = flags.minVersion;
  if (flags.noAnonymous) config.Anonymous.Enabled = false;
  if (flags.trustProxy) config.TrustProxy = true;
  if (Error e = Finish(config)) {
    err << "error: " << e.message() << "\n";
    return 1;
  }

  Console console(out, flags.json, ui::ColorEnabled(STDOUT_FILENO));
  asio::io_context io(1);
  Relay relay(io.get_executor(), std::move(config), console);
  if (Error e = relay.Listen()) {
    err << "error: " << e.message() << "\n";
    return 1;
  }
  auto serve = [&](Context ctx) -> asio::awaitable<int> {
    co_await relay.Run(std::move(ctx));
    co_return 0;
  };
  return run_until_signal(io, serve, err);
}

}  // namespace harlune::relay
