/*
 * Tests how flags, environment variables and the configuration file are merged into one Config,
 * and the two small helpers for lists and first values. The tables hold the sources side by side
 * and run each case through one wrapper around Resolve, with a plain map as environment and a
 * fixed host name, so the result does not depend on the machine. The endpoint cases are the
 * intricate ones, since an old URL there counts as a server address and not as a slug.
 */
#include "config/config.hpp"
#include "config/internal.hpp"

#include <gtest/gtest.h>

#include <map>

namespace harlune::config {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// Holds a reference to the map, so the map must outlive the lookup. A temporary passed within the
// same call expression lives long enough. Unset names give an empty string.
EnvLookup lookupIn(const Env& env) {
  return [&env](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

HostnameFunc fixedHost(std::string name) {
  return [name] { return name; };
}

// The lookup and the host function are built for this one call. The default host name keeps cases
// that do not care about the name short.
Config resolve(const Flags& flags, const Env& env, const File& file, std::string host = "box") {
  return Resolve(flags, lookupIn(env), file, fixedHost(std::move(host)));
}

TEST(Resolve, DefaultsWhenNothingIsGiven) {
  Config c = resolve({}, {}, {});
  EXPECT_EQ(c.Token, "");
  // An empty token is what makes a configuration anonymous.
  EXPECT_TRUE(c.Anonymous());
  EXPECT_EQ(c.Name, "box");
  EXPECT_EQ(c.Server, DefaultServer);
  EXPECT_EQ(c.AppURL, DefaultAppURL);
  EXPECT_EQ(c.Endpoint, "");
  EXPECT_EQ(c.EndpointSource, "");
  EXPECT_TRUE(c.Notices.empty());
  EXPECT_TRUE(c.Providers.empty());
  EXPECT_EQ(c.Dialect, "");
  EXPECT_TRUE(DefaultServer.starts_with("https://"));
  EXPECT_TRUE(DefaultAppURL.starts_with("https://"));
}

TEST(Resolve, FlagBeatsEnvBeatsFile) {
  // The expected values are listed as token, name, app URL, dialect and server, which is not the
  // order of the fields in the sources.
  struct Case {
    const char* what;
    Flags flags;
    Env env;
    File file;
    std::string token, name, appURL, dialect, server;
  };
  // Each case fills a source and those below it with different values, so the result shows which
  // one was used. The dialect is put in lower case whatever its source: "Gemini" becomes "gemini",
  // and even "X" from the file passes through as "x". In the last case the variables exist but are
  // empty, and the file is used.
  const Case cases[] = {
      {"flags", {.Token = "ft", .Name = "fn", .Server = "https://fs", .AppURL = "https://fa", .Dialect = "Gemini"},
       {{"HARLUNE_TOKEN", "et"}, {"HARLUNE_NAME", "en"}, {"HARLUNE_SERVER", "https://es"},
        {"HARLUNE_APP_URL", "https://ea"}, {"HARLUNE_DIALECT", "anthropic"}},
       {.Token = "ct", .Name = "cn", .Server = "https://cs", .AppURL = "https://ca", .Dialect = "openai"},
       "ft", "fn", "https://fa", "gemini", "https://fs"},
      {"env", {},
       {{"HARLUNE_TOKEN", "et"}, {"HARLUNE_NAME", "en"}, {"HARLUNE_SERVER", "https://es"},
        {"HARLUNE_APP_URL", "https://ea"}, {"HARLUNE_DIALECT", "OpenAI"}},
       {.Token = "ct", .Name = "cn", .Server = "https://cs", .AppURL = "https://ca", .Dialect = "gemini"},
       "et", "en", "https://ea", "openai", "https://es"},
      {"file", {}, {}, {.Token = "ct", .Name = "cn", .Server = "https://cs", .AppURL = "https://ca", .Dialect = "X"},
       "ct", "cn", "https://ca", "x", "https://cs"},
      {"empty env counts as unset", {},
       {{"HARLUNE_TOKEN", ""}, {"HARLUNE_NAME", ""}, {"HARLUNE_SERVER", ""}, {"HARLUNE_APP_URL", ""}},
       {.Token = "ct", .Name = "cn", .Server = "https://cs", .AppURL = "https://ca"},
       "ct", "cn", "https://ca", "", "https://cs"},
  };
  for (const Case& c : cases) {
    Config got = resolve(c.flags, c.env, c.file);
    EXPECT_EQ(got.Token, c.token) << c.what;
    EXPECT_EQ(got.Name, c.name) << c.what;
    EXPECT_EQ(got.AppURL, c.appURL) << c.what;
    EXPECT_EQ(got.Dialect, c.dialect) << c.what;
    EXPECT_EQ(got.Server, c.server) << c.what;
    // Holds for every case, since each of them ends up with a token.
    EXPECT_FALSE(got.Anonymous()) << c.what;
  }
}

TEST(Resolve, NameFallsBackToHostThenMachine) {
  EXPECT_EQ(resolve({}, {}, {}, "host-1").Name, "host-1");
  // An empty host name and a missing host function lead to the same last resort.
  EXPECT_EQ(resolve({}, {}, {}, "").Name, "machine");
  EXPECT_EQ(Resolve({}, lookupIn({}), {}, nullptr).Name, "machine");
}

TEST(Resolve, TrailingSlashes) {
  // The app URL loses all its trailing slashes here, while the server keeps its own until HTTPBase
  // or WSURL builds an address from it.
  Config c = resolve({.Server = "https://s/", .AppURL = "https://a///"}, {}, {});
  EXPECT_EQ(c.AppURL, "https://a");
  EXPECT_EQ(c.Server, "https://s/") << "Server is kept as configured";
  EXPECT_EQ(HTTPBase(c.Server), "https://s");
  EXPECT_EQ(WSURL(c.Server), "wss://s/v1/agent/connect");
  // An app URL of slashes only must not leave the field empty.
  EXPECT_EQ(resolve({.AppURL = "///"}, {}, {}).AppURL, DefaultAppURL);
}

TEST(Resolve, EndpointSlugsAndDeprecatedURLs) {
  // The notices repeat the value exactly as it was given and name its replacement in the same
  // source.
  const std::string flagNotice =
      "--endpoint https://f is deprecated: use --server https://f (--endpoint now takes an endpoint slug)";
  const std::string envNotice =
      "HARLUNE_ENDPOINT=https://e is deprecated: use HARLUNE_SERVER=https://e (HARLUNE_ENDPOINT now takes an endpoint "
      "slug)";
  struct Case {
    const char* what;
    Flags flags;
    Env env;
    File file;
    std::string endpoint, source, server;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"flag slug", {.Endpoint = "fs"}, {{"HARLUNE_ENDPOINT", "es"}}, {.Endpoint = "cs"}, "fs", "flag",
       std::string(DefaultServer), {}},
      {"env slug", {}, {{"HARLUNE_ENDPOINT", "es"}}, {.Endpoint = "cs"}, "es", "env", std::string(DefaultServer), {}},
      {"config slug", {}, {}, {.Endpoint = "Default"}, "Default", "config", std::string(DefaultServer), {}},
      {"--server wins over URL in --endpoint; later slug still taken",
       {.Server = "https://s", .Endpoint = "https://f"}, {{"HARLUNE_ENDPOINT", "es"}}, {.Endpoint = "cs"}, "es", "env",
       "https://s", {flagNotice}},
      {"URL in --endpoint names the server", {.Endpoint = "https://f"}, {{"HARLUNE_SERVER", "https://es"}}, {}, "", "",
       "https://f", {flagNotice}},
      {"URL in env with slug flag", {.Endpoint = "slug"}, {{"HARLUNE_ENDPOINT", "https://e"}}, {.Server = "https://c"},
       "slug", "flag", "https://e", {envNotice}},
      {"URL in env loses to HARLUNE_SERVER", {.Endpoint = "slug"},
       {{"HARLUNE_ENDPOINT", "https://e"}, {"HARLUNE_SERVER", "https://es"}}, {}, "slug", "flag", "https://es",
       {envNotice}},
      {"URL in env loses to --server", {.Server = "https://fs"}, {{"HARLUNE_ENDPOINT", "https://e"}}, {}, "", "",
       "https://fs", {envNotice}},
      {"both URLs: notices in source order", {.Endpoint = "https://f"}, {{"HARLUNE_ENDPOINT", "https://e"}},
       {.Endpoint = "cs"}, "cs", "config", "https://f", {flagNotice, envNotice}},
      {"URL in file endpoint: server candidate after file server, no notice", {}, {},
       {.Endpoint = "https://c-old"}, "", "", "https://c-old", {}},
      {"file server beats URL in file endpoint", {}, {}, {.Server = "https://cs", .Endpoint = "wss://c-old"}, "", "",
       "https://cs", {}},
      {"leading space still a URL", {.Endpoint = " HTTP://x"}, {}, {}, "", "", " HTTP://x",
       {"--endpoint  HTTP://x is deprecated: use --server  HTTP://x (--endpoint now takes an endpoint slug)"}},
  };
  for (const Case& c : cases) {
    Config got = resolve(c.flags, c.env, c.file);
    EXPECT_EQ(got.Endpoint, c.endpoint) << c.what;
    EXPECT_EQ(got.EndpointSource, c.source) << c.what;
    EXPECT_EQ(got.Server, c.server) << c.what;
    // The order counts: the flag's notice comes before the environment's. In the last case the
    // leading space survives in the notice and in the server, because the value is only tested for
    // being a URL, not trimmed.
    EXPECT_EQ(got.Notices, c.notices) << c.what;
  }
}

TEST(Resolve, ProvidersComeFromOneSourceOnly) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    Env env;
    std::vector<std::string> file, want;
  };
  // The lists are never joined. Whether the environment is used depends on the raw text and not on
  // the list it yields: " ,, " splits into nothing but still hides the file, while an empty string
  // does not.
  const Case cases[] = {
      {"flags win", {"http://f1", "http://f2"}, {{"HARLUNE_PROVIDERS", "http://e"}}, {"http://c"},
       {"http://f1", "http://f2"}},
      {"env split at comma and space", {}, {{"HARLUNE_PROVIDERS", "http://a, http://b"}}, {"http://c"},
       {"http://a", "http://b"}},
      {"env of separators only gives none and still hides the file", {}, {{"HARLUNE_PROVIDERS", " ,, "}},
       {"http://c"}, {}},
      {"empty env: file", {}, {{"HARLUNE_PROVIDERS", ""}}, {"http://c"}, {"http://c"}},
  };
  for (const Case& c : cases) {
    Flags flags;
    flags.Providers = c.flags;
    File file;
    file.Providers = c.file;
    EXPECT_EQ(resolve(flags, c.env, file).Providers, c.want) << c.what;
  }
}

TEST(Resolve, CopiesSwitchesAndMachineID) {
  // The three switches come from the flags and the id from the file.
  Config c = resolve({.NoDiscover = true, .JSON = true, .Verbose = true}, {}, {.MachineID = "id-1"});
  EXPECT_TRUE(c.NoDiscover);
  EXPECT_TRUE(c.JSON);
  EXPECT_TRUE(c.Verbose);
  EXPECT_EQ(c.MachineID, "id-1");
}

TEST(SplitList, SplitsAtCommasAndSpacesOnly) {
  EXPECT_EQ(splitList("a,b c"), (std::vector<std::string>{"a", "b", "c"}));
  // Runs of separators and those at either end leave no empty items.
  EXPECT_EQ(splitList(",, a ,,b,"), (std::vector<std::string>{"a", "b"}));
  // A tab is part of the item, not a separator.
  EXPECT_EQ(splitList("a\tb"), (std::vector<std::string>{"a\tb"}));
  EXPECT_TRUE(splitList("").empty());
}

TEST(First, FirstNonEmpty) {
  EXPECT_EQ(first({"", "b", "c"}), "b");
  // With nothing but empty strings, or with no candidates at all, the result is empty and not an
  // error.
  EXPECT_EQ(first({"", ""}), "");
  EXPECT_EQ(first({}), "");
}

}  // namespace
}  // namespace harlune::config
