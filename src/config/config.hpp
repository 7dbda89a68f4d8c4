// The agent's settings: where the configuration file lives, reading and
// writing it, and merging command-line flags, environment variables, the
// file and built-in defaults into one run-time Config. Pure logic and file
// access only; nothing here runs in the background.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"

namespace harlune::config {

// Built-in defaults, used when neither flag, environment nor file names one.
inline constexpr std::string_view DefaultServer = "https://tunnel.harlune.dev";
inline constexpr std::string_view DefaultAppURL = "https://app.harlune.dev";

// The persisted configuration. An empty text or list means "not set" and is
// left out of the file.
struct File {
  std::string Token;      // agent token stored by login
  std::string MachineID;  // UUID, created once
  std::string Name;       // machine name
  std::string Server;     // tunnel server base URL
  std::string Endpoint;   // slug of the endpoint to serve
  std::string AppURL;     // web portal base URL
  std::vector<std::string> Providers;  // extra provider URLs
  std::string Dialect;                 // forced dialect for the extra providers

  bool operator==(const File&) const = default;
};

// What the command line gave; empty or false when a flag was not given.
struct Flags {
  std::string Token;
  std::string Name;
  std::string Server;
  std::string Endpoint;
  std::string AppURL;
  std::vector<std::string> Providers;  // in the order given
  std::string Dialect;
  bool NoDiscover = false;
  bool JSON = false;
  bool Verbose = false;
  std::string MetricsListen;  // start only; flag only
};

// The resolved run-time configuration, passed by value.
struct Config {
  std::string Token;            // empty means anonymous
  std::string MachineID;        // from the file
  std::string Name;             // never empty
  std::string Server;           // never empty; kept as configured (see HTTPBase, WSURL)
  std::string Endpoint;         // slug requested, possibly "default" in any case, or empty
  std::string EndpointSource;   // "flag", "env" or "config"; empty when Endpoint is
  std::vector<std::string> Notices;  // deprecation notices for the caller to print
  std::string AppURL;           // never empty, no trailing "/"
  std::vector<std::string> Providers;
  std::string Dialect;  // lower-cased, or empty
  bool NoDiscover = false;
  bool JSON = false;
  bool Verbose = false;
  // Where start serves GET /metrics ("[address:]port"); empty: nowhere.
  std::string MetricsListen;

  bool Anonymous() const { return Token.empty(); }
};

// The configuration directory: HARLUNE_CONFIG_DIR as given; else
// XDG_CONFIG_HOME/harlune; else <home>/.config/harlune, with "." for an
// unknown home directory.
std::string Dir(const EnvLookup& lookup);
// Dir joined with "config.json".
std::string Path(const EnvLookup& lookup);

// Reads the file at `path`. A missing file is an empty File without error;
// content that is not a configuration object gives "parse <path>: <why>".
// Old-style server URLs in "endpoint" are moved by MigrateLegacy.
Result<File> Load(const std::string& path);

// The content of a configuration file as Load reads it, before
// MigrateLegacy: "null" is an empty File, anything but an object an error.
Result<File> Decode(std::string_view text);

// Writes `file` atomically: the directory (and parents) made with 0700, the
// file replaced through a ".config-" temporary file with permission 0600.
// On failure the previous file is intact and no temporary file is left.
Error Save(const std::string& path, const File& file);

// The file's JSON text: keys in field order, empty fields left out, two-space
// indent, no final newline; "{}" when everything is empty.
std::string Encode(const File& file);

// Moves a URL found in Endpoint to Server (when Server is empty) and clears
// Endpoint: older versions kept the server URL there.
void MigrateLegacy(File& file);

// The machine's host name; empty when it cannot be read.
using HostnameFunc = std::function<std::string()>;
std::string SystemHostname();

// Merges flags, environment, file and defaults. Never fails.
Config Resolve(const Flags& flags, const EnvLookup& lookup, const File& file, const HostnameFunc& hostname = SystemHostname);

// Gives `file` a machine id if it has none, and saves it to `path`. The
// returned error is Save's; `file` keeps the new id either way, so the run
// can go on with it. Nothing is written when the id exists.
Error EnsureMachineID(const std::string& path, File& file);

// A random (version 4) UUID in its 36-character text form.
std::string NewUUID();

// True when `text`, trimmed and ignoring case, starts with http://,
// https://, ws:// or wss://.
bool LooksLikeURL(std::string_view text);

// The tunnel server's HTTP base URL ("wss://x/" -> "https://x").
std::string HTTPBase(std::string_view server);
// The tunnel server's WebSocket connect URL ("https://x" -> "wss://x/v1/agent/connect").
std::string WSURL(std::string_view server);

}  // namespace harlune::config
