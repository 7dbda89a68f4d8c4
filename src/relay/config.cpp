/*
 * Builds the relay's configuration from an optional JSON file and command-line flags, then checks
 * and completes it. ResolveConfig drives this: the file is parsed into a Config that starts from
 * its defaults, flags are laid over it, and Finish runs last. Parsing is a tree of ObjectReader
 * objects whose handlers write straight into the fields they were given by reference and check one
 * member at a time. Finish checks what spans several fields and fills in derived values such as
 * names, ids and the secret's digest, so a Config is not ready for use before it. Work stops at
 * the first error, which can leave the Config half written.
 */
#include "relay/config.hpp"

#include <boost/json.hpp>

#include <unistd.h>

#include <charconv>
#include <climits>
#include <functional>
#include <map>
#include <set>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "protocol/frame.hpp"
#include "relay/agent_version.hpp"

namespace harlune::relay {

namespace {

namespace bj = boost::json;

// A configuration file is small; anything larger is a mistake.
constexpr std::size_t kMaxConfigBytes = 4 << 20;

// A head at the cap, every byte escaped, still leaves this much of the
// agent's message limit for the rest of req_start.
static_assert(protocol::kMaxMessageBytes - 6 * std::size_t(kMaxHeadBytesCap) >= 128 * 1024);

// Reads the members of one JSON object: each known key with its handler,
// the first unknown key or a member of the wrong type is the error. Paths
// in errors name the member ("workspaces[0].plan.maxMachines").
class ObjectReader {
 public:
  using Handler = std::function<Error(const bj::value&, const std::string& path)>;

  // The path is empty for the top-level object only; nested readers get the path that their
  // handler was called with.
  ObjectReader(std::string path) : path_(std::move(path)) {}

  // Returns the reader itself so that keys can be chained. Handlers hold references to their
  // targets, which must outlive the call to read().
  ObjectReader& on(std::string key, Handler handler) {
    handlers_.emplace(std::move(key), std::move(handler));
    return *this;
  }

  // Handlers run only for members that are present, so a key left out keeps the value its field
  // already had. Fields written before an error stay written, so the caller has to drop the target
  // when this fails.
  Error read(const bj::value& value) const {
    if (!value.is_object()) return Error::make(where() + "must be an object, not " + std::string(json::kind_name(value)));
    for (const auto& member : value.get_object()) {
      std::string key(member.key());
      // At the top level "limits" stays "limits"; one level down the same line gives
      // "limits.maxStreams".
      std::string path = path_.empty() ? key : path_ + "." + key;
      auto found = handlers_.find(key);
      if (found == handlers_.end()) return Error::make("unknown key " + text::quote(path));
      // An Error tests true when it holds an error; the empty one means success.
      if (Error err = found->second(member.value(), path)) return err;
    }
    return {};
  }

 private:
  // Both forms end in a space because read() appends "must be" directly.
  std::string where() const { return path_.empty() ? "the configuration " : path_ + " "; }
  std::string path_;
  std::map<std::string, Handler> handlers_;
};

Error typeError(const std::string& path, std::string_view want, const bj::value& got) {
  return Error::make(path + " must be " + std::string(want) + ", not " + std::string(json::kind_name(got)));
}

// The handler keeps a reference to `out`, not a copy. Sharing its name with the text namespace is
// harmless: a name before "::" is looked up without regard to functions, so text::quote still
// finds the namespace.
ObjectReader::Handler text(std::string& out) {
  return [&out](const bj::value& v, const std::string& path) -> Error {
    if (!v.is_string()) return typeError(path, "a string", v);
    out.assign(v.get_string().begin(), v.get_string().end());
    return {};
  };
}

ObjectReader::Handler boolean(bool& out) {
  return [&out](const bj::value& v, const std::string& path) -> Error {
    if (!v.is_bool()) return typeError(path, "true or false", v);
    out = v.get_bool();
    return {};
  };
}

// A whole number within [min, max].
template <class T>
ObjectReader::Handler integer(T& out, std::int64_t min, std::int64_t max) {
  // A number written with a fraction, even 5.0, is stored as a double and refused. `out` changes
  // only after the range check has passed.
  return [&out, min, max](const bj::value& v, const std::string& path) -> Error {
    std::int64_t n = 0;
    if (v.is_int64()) {
      n = v.get_int64();
    } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(max)) {
      // The comparison with `max` comes before this cast, so a value above the signed range cannot
      // turn negative and slip through.
      n = static_cast<std::int64_t>(v.get_uint64());
    } else {
      return typeError(path, "a whole number", v);
    }
    if (n < min || n > max) {
      return Error::make(path + " must be between " + std::to_string(min) + " and " + std::to_string(max));
    }
    // The cast checks nothing itself: the bounds given to integer() must fit T.
    out = static_cast<T>(n);
    return {};
  };
}

// Reads into a local number first, because integer() writes a plain number and not a duration. The
// upper bound is one day, 86,400,000 ms.
ObjectReader::Handler millis(Millis& out, std::int64_t minMs) {
  return [&out, minMs](const bj::value& v, const std::string& path) -> Error {
    std::int64_t ms = 0;
    // The inner handler is made and called within this statement, so its reference to the local
    // `ms` cannot outlive it.
    if (Error err = integer(ms, minMs, std::int64_t(24) * 3600 * 1000)(v, path)) return err;
    out = Millis(ms);
    return {};
  };
}

// A span as a whole number of milliseconds, or as text with its unit
// ("1500ms", "10s", "2m", "1h"); at least `minMs`, at most a day.
ObjectReader::Handler span(Millis& out, std::int64_t minMs) {
  return [&out, minMs](const bj::value& v, const std::string& path) -> Error {
    // Anything that is not text goes to millis(), which also reports members of a wrong type.
    if (!v.is_string()) return millis(out, minMs)(v, path);
    std::string_view t(v.get_string());
    std::int64_t n = 0;
    // from_chars stops at the first character that is no digit, and what follows has to be exactly
    // a unit. "90s" gives n = 90 and a scale of 1000, so 90,000 ms. "10 s" and "10" find no unit,
    // leave the scale at 0 and are refused below.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    std::string_view unit = t.substr(static_cast<std::size_t>(end - t.data()));
    std::int64_t scale = unit == "ms" ? 1 : unit == "s" ? 1000 : unit == "m" ? 60'000 : unit == "h" ? 3'600'000 : 0;
    constexpr std::int64_t kDay = std::int64_t(24) * 3600 * 1000;
    // The order matters: scale is tested for 0 before it divides. Comparing n with kDay / scale
    // keeps the multiplication below from overflowing; for hours the quotient is 24, so "25h"
    // stops here.
    if (ec != std::errc() || end == t.data() || n < 0 || scale == 0 || n > kDay / scale) {
      return Error::make(path + " must be a whole number of milliseconds or a span such as \"10s\"");
    }
    if (n * scale < minMs || n * scale > kDay) {
      return Error::make(path + " must be between " + std::to_string(minMs) + " and " + std::to_string(kDay) +
                         " milliseconds");
    }
    out = Millis(n * scale);
    return {};
  };
}

// Replaces the list rather than adding to it. One bad entry fails the whole member, and the error
// names it by position, as in "workspaces[0].apiKeys[2]".
ObjectReader::Handler secrets(std::vector<Secret>& out) {
  return [&out](const bj::value& v, const std::string& path) -> Error {
    if (!v.is_array()) return typeError(path, "a list of strings", v);
    out.clear();
    std::size_t i = 0;
    for (const bj::value& entry : v.get_array()) {
      std::string at = path + "[" + std::to_string(i++) + "]";
      if (!entry.is_string()) return typeError(at, "a string", entry);
      auto secret = ParseSecret(std::string_view(entry.get_string()));
      // The value itself is never repeated: it may be a live token.
      if (!secret) return wrap(secret.error(), at);
      out.push_back(*secret);
    }
    return {};
  };
}

// Checks types and key names only. An id or name left out is filled in by Finish, which also
// checks the slug.
Error readEndpoint(const bj::value& v, const std::string& path, EndpointConfig& e) {
  return ObjectReader(path)
      .on("id", text(e.ID))
      .on("slug", text(e.Slug))
      .on("name", text(e.Name))
      .on("description", text(e.Description))
      .on("enabled", boolean(e.Enabled))
      .on("default", boolean(e.IsDefault))
      .read(v);
}

// Each nested handler starts a reader of its own with the path it receives, which is how an error
// comes to read "workspaces[0].endpoints[1].slug". Whether the workspace makes sense as a whole is
// left to Finish.
Error readWorkspace(const bj::value& v, const std::string& path, WorkspaceConfig& w) {
  return ObjectReader(path)
      .on("id", text(w.ID))
      .on("name", text(w.Name))
      .on("plan",
          [&w](const bj::value& pv, const std::string& pp) {
            return ObjectReader(pp)
                .on("name", text(w.Plan.Name))
                .on("maxEndpoints", integer(w.Plan.MaxEndpoints, 0, 1'000'000))
                .on("maxMachines", integer(w.Plan.MaxMachines, 0, 1'000'000))
                .read(pv);
          })
      .on("agentTokens", secrets(w.AgentTokens))
      .on("apiKeys", secrets(w.APIKeys))
      .on("endpoints",
          [&w](const bj::value& ev, const std::string& ep) -> Error {
            if (!ev.is_array()) return typeError(ep, "a list", ev);
            w.Endpoints.clear();
            std::size_t i = 0;
            for (const bj::value& entry : ev.get_array()) {
              // A fresh object per entry, so a key missing from one endpoint takes the default and
              // not the value of the endpoint before it.
              EndpointConfig e;
              if (Error err = readEndpoint(entry, ep + "[" + std::to_string(i++) + "]", e)) return err;
              w.Endpoints.push_back(std::move(e));
            }
            return {};
          })
      .read(v);
}

// Slugs and ids appear in URLs and headers: a small, safe alphabet.
bool isName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  // Both pass the alphabet above, but as a URL path segment they mean "here" and "one level up",
  // so a slug of that form could not be addressed reliably.
  return s != "." && s != "..";
}

// Limits that parse one by one but do not fit together, or that a caller
// of Finish set outside what the file may say.
Error checkLimits(const Limits& l) {
  // The bounds match those in ParseConfig. They are tested again because Finish takes any Config,
  // also one that was never parsed.
  auto range = [](std::string_view name, std::int64_t v, std::int64_t min, std::int64_t max) -> Error {
    if (v >= min && v <= max) return {};
    return Error::make("limits." + std::string(name) + " must be between " + std::to_string(min) + " and " +
                       std::to_string(max));
  };
  if (Error err = range("maxBodyBytes", l.MaxBodyBytes, 1, kMaxBodyBytesCap)) return err;
  if (Error err = range("maxHeadBytes", l.MaxHeadBytes, 1024, kMaxHeadBytesCap)) return err;
  if (Error err = range("streamIdleTimeoutMs", l.StreamIdleTimeout.count(), 1'000, std::int64_t(24) * 3600 * 1000)) {
    return err;
  }
  // The parser accepts a per-address limit of 200 and a total of 100, each being in range; only
  // the comparison here refuses the pair. It covers values left at their defaults too, so lowering
  // the total alone may end in this error.
  if (l.MaxConnectionsPerAddress < 1 || l.MaxConnectionsPerAddress > l.MaxConnections) {
    return Error::make("limits.maxConnectionsPerAddress (" + std::to_string(l.MaxConnectionsPerAddress) +
                       ") must be between 1 and limits.maxConnections (" + std::to_string(l.MaxConnections) + ")");
  }
  // Equality is refused as well: a reserve of 100 out of 100 leaves callers nothing, while 99
  // leaves them one connection.
  if (l.AgentConnectionReserve >= l.MaxConnections) {
    return Error::make("limits.agentConnectionReserve (" + std::to_string(l.AgentConnectionReserve) +
                       ") must be below limits.maxConnections (" + std::to_string(l.MaxConnections) +
                       "), or callers get no connection at all");
  }
  return {};
}

// Two listen addresses clash when their ports are equal (and not
// ephemeral) and the addresses are equal or one is a wildcard, which takes
// the port on every address.
bool sameSocket(const ListenAddress& a, const ListenAddress& b) {
  auto wildcard = [](const std::string& x) { return x == "0.0.0.0" || x == "::"; };
  return a.Port != 0 && a.Port == b.Port && (a.Address == b.Address || wildcard(a.Address) || wildcard(b.Address));
}

// The metrics never share the public listener, where anyone who reaches
// the public URLs could read them.
Error checkMetricsListen(const std::string& metrics, const ListenAddress& publicListen) {
  // An empty setting passes unchecked, since there is no metrics address to compare.
  if (metrics.empty()) return {};
  auto m = ParseMetricsListen(metrics);
  if (!m) return wrap(m.error(), "metricsListen");
  if (sameSocket(*m, publicListen)) {
    return Error::make("metricsListen " + text::quote(metrics) +
                       " is the public listen address; serve the metrics on an address of their own");
  }
  return {};
}

// Gives the default node id. An empty result stands for failure, and ValidNodeID refuses it, so
// checkFleet needs no separate test.
std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte of the zeroed buffer is withheld from the call, so the text ends in a zero even
  // if the system cuts a long name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// The fleet settings: all or nothing. Without Redis the relay runs alone
// and any other fleet key is a mistake; with it, every node needs its peer
// listener, the URL its peers reach it at and the shared secret. The peer
// listener is never the public one: forwarded requests carry no API key.
Error checkFleet(FleetConfig& f, const ListenAddress& publicListen, const std::string& metrics) {
  // Besides checking, this fills in RedisServer, the default NodeID and SecretDigest. `metrics`
  // must have passed checkMetricsListen already.
  if (!f.Enabled()) {
    // The lease has no empty state, so it counts as given when it differs from the default; the
    // default written out in the file passes without redis.
    const std::pair<std::string_view, bool> set[] = {{"nodeId", !f.NodeID.empty()},
                                                     {"peerListen", !f.PeerListen.empty()},
                                                     {"peerUrl", !f.PeerURL.empty()},
                                                     {"fleetSecret", !f.SecretText.empty()},
                                                     {"fleetLease", f.Lease != FleetConfig{}.Lease}};
    for (const auto& [key, given] : set) {
      if (given) return Error::make(std::string(key) + " needs redis");
    }
    return {};
  }
  auto server = redis::ParseRedisURL(f.Redis);
  if (!server) return server.error();
  f.RedisServer = std::move(*server);

  if (f.NodeID.empty()) {
    f.NodeID = hostName();
    // A host name may contain characters or a length that a node id may not, hence the message of
    // its own that asks for nodeId.
    if (!ValidNodeID(f.NodeID)) {
      return Error::make("the host name " + text::quote(f.NodeID) +
                         " cannot be a node id (1 to 64 letters, digits, '.', '_' or '-'); set nodeId");
    }
  } else if (!ValidNodeID(f.NodeID)) {
    return Error::make("nodeId must be 1 to 64 letters, digits, '.', '_' or '-'");
  }

  if (f.PeerListen.empty()) return Error::make("peerListen is required with redis: where other nodes forward requests");
  auto peer = ParseListen(f.PeerListen);
  if (!peer) return wrap(peer.error(), "peerListen");
  // The same port on two different specific addresses is accepted; a wildcard on either side is
  // not.
  if (sameSocket(*peer, publicListen)) {
    return Error::make("peerListen " + text::quote(f.PeerListen) +
                       " is the public listen address; peers need an address of their own");
  }
  if (!metrics.empty()) {
    // A metrics address that does not parse is passed over here because Finish has reported it
    // before calling this function.
    if (auto m = ParseMetricsListen(metrics); m && sameSocket(*peer, *m)) {
      return Error::make("peerListen " + text::quote(f.PeerListen) + " is the metrics address");
    }
  }

  if (f.PeerURL.empty()) return Error::make("peerUrl is required with redis: how other nodes reach peerListen");
  if (!f.PeerURL.starts_with("http://") && !f.PeerURL.starts_with("https://")) {
    return Error::make("peerUrl must be an http:// or https:// URL");
  }
  while (f.PeerURL.ends_with('/')) f.PeerURL.pop_back();

  // The secret itself is never repeated.
  if (f.SecretText.empty()) return Error::make("fleetSecret is required with redis: every node shares it");
  // The length counts bytes, not characters, and is tested before the digest is made.
  if (f.SecretText.size() < kMinFleetSecretBytes) {
    return Error::make("fleetSecret must be at least " + std::to_string(kMinFleetSecretBytes) + " bytes");
  }
  // Derived from the final text, so a secret from a flag replaces one from the file before it is
  // digested.
  f.SecretDigest = SecretOf(f.SecretText);

  // Repeats the bounds of the fleetLease key for a lease that was set in code.
  if (f.Lease < kMinFleetLease || f.Lease > Millis(std::int64_t(24) * 3600 * 1000)) {
    return Error::make("fleetLease must be between " + std::to_string(kMinFleetLease.count()) + " and " +
                       std::to_string(std::int64_t(24) * 3600 * 1000) + " milliseconds");
  }
  return {};
}

}  // namespace

Result<ListenAddress> ParseListen(std::string_view listen) { return net::ParseListenAddress(listen); }

Result<ListenAddress> ParseMetricsListen(std::string_view listen) {
  return net::ParseListenAddress(listen, kDefaultMetricsAddress);
}

// Used for a configured id and for the host name alike; the empty string is refused.
bool ValidNodeID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// Turns JSON text into a Config without comparing fields with each other, so the result still has
// to go through Finish. A parameter named `text` would hide the handler maker text() used
// throughout the body.
Result<Config> ParseConfig(std::string_view textIn) {
  auto parsed = json::parse(textIn);
  if (!parsed) return fail(parsed.error());
  Config c;
  Error err = ObjectReader("")
                  .on("listen", text(c.Listen))
                  .on("publicUrl", text(c.PublicURL))
                  .on("metricsListen", text(c.MetricsListen))
                  .on("tls",
                      [&c](const bj::value& v, const std::string& path) {
                        // Either key may be missing at this point: a flag can still supply the
                        // other half, and Finish tests the pair.
                        return ObjectReader(path).on("cert", text(c.TLSCert)).on("key", text(c.TLSKey)).read(v);
                      })
                  .on("trustProxy", boolean(c.TrustProxy))
                  .on("redis", text(c.Fleet.Redis))
                  .on("nodeId", text(c.Fleet.NodeID))
                  .on("peerListen", text(c.Fleet.PeerListen))
                  .on("peerUrl", text(c.Fleet.PeerURL))
                  .on("fleetSecret", text(c.Fleet.SecretText))
                  .on("fleetLease", span(c.Fleet.Lease, kMinFleetLease.count()))
                  .on("minAgentVersion", text(c.MinAgentVersion))
                  .on("anonymous",
                      [&c](const bj::value& v, const std::string& path) {
                        // integer() writes a plain number, so the TTL passes through a local that
                        // starts from the present count and is written back afterwards, whether or
                        // not ttlSeconds was there.
                        std::int64_t ttl = c.Anonymous.TTL.count();
                        Error e = ObjectReader(path)
                                      .on("enabled", boolean(c.Anonymous.Enabled))
                                      .on("ttlSeconds", integer(ttl, 1, 7 * 24 * 3600))
                                      .on("perAddress", integer(c.Anonymous.PerAddress, 1, 1'000'000))
                                      .on("maxSessions", integer(c.Anonymous.MaxSessions, 1, 10'000'000))
                                      .read(v);
                        c.Anonymous.TTL = std::chrono::seconds(ttl);
                        return e;
                      })
                  .on("limits",
                      [&c](const bj::value& v, const std::string& path) {
                        // Refers to the Config being built, so the handlers below write into it
                        // directly.
                        Limits& l = c.Limits;
                        return ObjectReader(path)
                            .on("maxStreams", integer(l.MaxStreams, 1, 100'000))
                            .on("maxBodyBytes", integer(l.MaxBodyBytes, 1, kMaxBodyBytesCap))
                            .on("heartbeatIntervalMs", millis(l.HeartbeatInterval, 100))
                            .on("metricsIntervalMs", millis(l.MetricsInterval, 100))
                            .on("streamBufferBytes", integer(l.StreamBufferBytes, 64 * 1024, std::int64_t(1) << 34))
                            .on("headTimeoutMs", millis(l.HeadTimeout, 100))
                            .on("idleTimeoutMs", millis(l.IdleTimeout, 100))
                            .on("maxHeadBytes", integer(l.MaxHeadBytes, 1024, kMaxHeadBytesCap))
                            .on("maxConnections", integer(l.MaxConnections, 1, 10'000'000))
                            .on("maxConnectionsPerAddress", integer(l.MaxConnectionsPerAddress, 1, 10'000'000))
                            .on("agentConnectionReserve", integer(l.AgentConnectionReserve, 0, 10'000'000))
                            .on("minUploadBytesPerSecond",
                                integer(l.MinUploadBytesPerSecond, 0, std::int64_t(1) << 30))
                            .on("streamIdleTimeoutMs", millis(l.StreamIdleTimeout, 1'000))
                            .on("helloTimeoutMs", millis(l.HelloTimeout, 100))
                            .on("drainTimeoutMs", millis(l.DrainTimeout, 0))
                            .on("flowControl", boolean(l.FlowControl))
                            .read(v);
                      })
                  .on("workspaces",
                      [&c](const bj::value& v, const std::string& path) -> Error {
                        if (!v.is_array()) return typeError(path, "a list", v);
                        std::size_t i = 0;
                        for (const bj::value& entry : v.get_array()) {
                          // A workspace is filled in on its own and joins the list only after it
                          // was read without error.
                          WorkspaceConfig w;
                          if (Error e = readWorkspace(entry, path + "[" + std::to_string(i++) + "]", w)) return e;
                          c.Workspaces.push_back(std::move(w));
                        }
                        return {};
                      })
                  .read(*parsed);
  if (err) return fail(err);
  return c;
}

// A parse error gets the file's path in front; an error from reading the file is returned as it
// came.
Result<Config> LoadConfig(const std::string& path) {
  auto content = files::read_file(path, kMaxConfigBytes);
  if (!content) return fail(content.error());
  auto config = ParseConfig(*content);
  if (!config) return fail(wrap(config.error(), "parse " + path));
  return config;
}

// Checks run from the general to the particular, and later ones rely on earlier ones: the public
// address is parsed first because the metrics and peer addresses are compared with it. The Config
// is changed along the way, so after an error it should not be used.
Error Finish(Config& c) {
  auto listen = ParseListen(c.Listen);
  if (!listen) return listen.error();
  if (Error err = checkMetricsListen(c.MetricsListen, *listen)) return err;
  // True when exactly one of the two is set; both empty means that no certificate is configured.
  if (c.TLSCert.empty() != c.TLSKey.empty()) return Error::make("tls needs both a certificate and a key");
  if (!c.PublicURL.empty() && !c.PublicURL.starts_with("http://") && !c.PublicURL.starts_with("https://")) {
    return Error::make("publicUrl must be an http:// or https:// URL");
  }
  while (c.PublicURL.ends_with('/')) c.PublicURL.pop_back();
  // An empty minimum skips the test, so only a version that was given has to be readable.
  if (!c.MinAgentVersion.empty() && !VersionReadable(c.MinAgentVersion)) {
    return Error::make("minAgentVersion " + text::quote(c.MinAgentVersion) + " is not a version such as 0.3.0");
  }
  if (Error err = checkLimits(c.Limits)) return err;
  if (Error err = checkFleet(c.Fleet, *listen, c.MetricsListen)) return err;
  // ParseConfig enforces the same minimum for the file; this covers limits set in code.
  if (c.Anonymous.MaxSessions < 1 || c.Anonymous.PerAddress < 1) {
    return Error::make("anonymous.maxSessions and anonymous.perAddress must be at least 1");
  }

  // These live outside the loop because the names have to be unique across all workspaces, not
  // just within one.
  std::set<std::string> workspaceIDs, slugs, endpointIDs;
  // Agent token digests -> the workspace that has them: a token names one
  // workspace, or its agents would land in whichever is checked last.
  std::map<std::array<std::uint8_t, 32>, std::string> tokenOwners;
  for (std::size_t wi = 0; wi < c.Workspaces.size(); ++wi) {
    WorkspaceConfig& w = c.Workspaces[wi];
    std::string where = "workspaces[" + std::to_string(wi) + "]";
    if (!isName(w.ID)) return Error::make(where + ".id must be 1 to 64 letters, digits, '-', '_' or '.'");
    if (!workspaceIDs.insert(w.ID).second) return Error::make("workspace id " + text::quote(w.ID) + " appears twice");
    // Runs after the id was checked, so the name taken from it is never empty.
    if (w.Name.empty()) w.Name = w.ID;
    if (w.AgentTokens.empty()) return Error::make(where + " has no agentTokens");
    for (std::size_t ti = 0; ti < w.AgentTokens.size(); ++ti) {
      // emplace leaves an existing entry alone and returns it, so `owner` is the workspace that
      // had the token first. A token listed twice in the same workspace is accepted; one shared by
      // two workspaces is not.
      auto [owner, added] = tokenOwners.emplace(w.AgentTokens[ti].Digest, w.ID);
      if (!added && owner->second != w.ID) {
        // Named by position only: the value may be a live token.
        return Error::make(where + ".agentTokens[" + std::to_string(ti) + "] is also an agent token of workspace " +
                           text::quote(owner->second) + "; each token belongs to one workspace");
      }
    }

    // Every workspace has one default endpoint: the one marked, or one made
    // for it (its slug is the workspace id).
    int defaults = 0;
    for (const auto& e : w.Endpoints) defaults += e.IsDefault ? 1 : 0;
    if (defaults > 1) return Error::make(where + " marks more than one endpoint as default");
    // The made endpoint goes in before the loop below, so it passes the same checks. For a
    // workspace "acme" with no default marked it takes the slug "acme"; an unmarked endpoint that
    // already has this slug then fails as a duplicate.
    if (defaults == 0) {
      EndpointConfig d;
      d.Slug = w.ID;
      d.Name = "Default";
      d.IsDefault = true;
      w.Endpoints.insert(w.Endpoints.begin(), std::move(d));
    }
    for (std::size_t ei = 0; ei < w.Endpoints.size(); ++ei) {
      EndpointConfig& e = w.Endpoints[ei];
      std::string at = where + ".endpoints[" + std::to_string(ei) + "]";
      if (!isName(e.Slug)) return Error::make(at + ".slug must be 1 to 64 letters, digits, '-', '_' or '.'");
      // Slugs are compared in lower case, so "Chat" and "chat" clash, though each endpoint keeps
      // its own spelling.
      if (!slugs.insert(text::to_lower(e.Slug)).second) {
        return Error::make("endpoint slug " + text::quote(e.Slug) + " appears twice (slugs are unique on a relay)");
      }
      // Ids are tested after they are filled in because derived ones can meet: workspace "a" with
      // slug "b-c" and workspace "a-b" with slug "c" both give "a-b-c".
      if (e.ID.empty()) e.ID = w.ID + "-" + e.Slug;
      if (!endpointIDs.insert(e.ID).second) return Error::make("endpoint id " + text::quote(e.ID) + " appears twice");
      if (e.Name.empty()) e.Name = e.Slug;
    }
  }
  return {};
}

// Later sources win: defaults, then the file, then the flags. An empty flag counts as not given,
// so a flag can replace a text from the file but cannot clear it.
Result<Config> ResolveConfig(const std::string& path, const ConfigFlags& flags) {
  Config config;
  // Without a path the relay runs on defaults and flags alone.
  if (!path.empty()) {
    auto loaded = LoadConfig(path);
    if (!loaded) return fail(loaded.error());
    config = std::move(*loaded);
  }
  if (!flags.Listen.empty()) config.Listen = flags.Listen;
  if (!flags.PublicURL.empty()) config.PublicURL = flags.PublicURL;
  if (!flags.MetricsListen.empty()) config.MetricsListen = flags.MetricsListen;
  if (!flags.TLSCert.empty()) config.TLSCert = flags.TLSCert;
  if (!flags.TLSKey.empty()) config.TLSKey = flags.TLSKey;
  if (!flags.MinAgentVersion.empty()) config.MinAgentVersion = flags.MinAgentVersion;
  // These two switches work one way: a flag can turn anonymous use off and proxy trust on, but not
  // the reverse.
  if (flags.NoAnonymous) config.Anonymous.Enabled = false;
  if (flags.TrustProxy) config.TrustProxy = true;
  if (!flags.Redis.empty()) config.Fleet.Redis = flags.Redis;
  if (!flags.NodeID.empty()) config.Fleet.NodeID = flags.NodeID;
  if (!flags.PeerListen.empty()) config.Fleet.PeerListen = flags.PeerListen;
  if (!flags.PeerURL.empty()) config.Fleet.PeerURL = flags.PeerURL;
  if (!flags.FleetSecret.empty()) config.Fleet.SecretText = flags.FleetSecret;
  // Has to follow the flags, so that they are checked like the file's values and can complete a
  // file that would fail by itself, for example one with redis but no fleetSecret.
  if (Error err = Finish(config)) return fail(err);
  return config;
}

}  // namespace harlune::relay
