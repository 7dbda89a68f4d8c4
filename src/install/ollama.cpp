// How Ollama is installed, started and reached on each operating system.

#include <boost/url/parse.hpp>

#include <algorithm>
#include <optional>

#include "base/path.hpp"
#include "base/text.hpp"
#include "install/outside_urls.hpp"
#include "install/runners.hpp"
#include "net/url_target.hpp"

namespace harlune::install {

namespace {

constexpr std::string_view kOllamaDefaultPort = "11434";
constexpr std::string_view kOllamaDefaultBase = "http://127.0.0.1:11434";

struct HostPort {
  std::string host, port;
};

// Splits "host:port" or "[v6host]:port" at the port's colon, the way Go's
// net.SplitHostPort does; nullopt when there is no port or the address has
// colons outside brackets.
std::optional<HostPort> splitHostPort(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;  // no '[' may follow j, no ']' may follow k
  if (addr.front() == '[') {
    const size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = addr.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (addr.find('[', j) != std::string_view::npos || addr.find(']', k) != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

std::string trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

// Joins path elements by the path rules of the operating system `hostOS`.
std::string joinFor(std::string_view hostOS, std::initializer_list<std::string_view> parts) {
  if (hostOS != "windows") return path::join(parts);
  const char sep = '\\';
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!out.empty() && out.back() != sep) out += sep;
    out += part;
  }
  return out;
}

// The three steps that install the Ollama app on macOS for the current user,
// without administrator rights. The archive path stays in double quotes so
// that the shell expands TMPDIR; the home directory is the user's own text
// and is quoted so that nothing in it is expanded or run.
Result<std::vector<Step>> macSteps(const Env& env) {
  // Without a home directory the app would be unpacked below the current
  // directory, where nothing looks for it.
  if (env.Home.empty()) {
    return fail(Error::make("the macOS download unpacks into ~/Applications, and HOME is not set (set it, or use "
                            "--method brew|docker)"));
  }
  const std::string apps = joinFor("darwin", {env.Home, "Applications"});
  const std::string quotedApps = text::shell_quote(apps);
  const std::string zip = "\"${TMPDIR:-/tmp}/Ollama-darwin.zip\"";
  Step download = sh("Download the official Ollama app",
                     "curl -fL --progress-bar -o " + zip + " " + std::string(urls::OllamaMacArchive));
  download.URLs = {std::string(urls::OllamaMacArchive)};
  Step unpack = sh("Unpack it into ~/Applications (no admin rights needed)",
                   "mkdir -p " + quotedApps + " && unzip -oq " + zip + " -d " + quotedApps + " && rm -f " + zip);
  Step open = step("Start Ollama", {"open", joinFor("darwin", {apps, "Ollama.app"})});
  return std::vector<Step>{download, unpack, open};
}

// Where apt is the package manager (Debian, Ubuntu): how to get curl.
std::string curlFromApt(const Env& env) {
  return std::string("install it with `") + (env.Root ? "" : "sudo ") + "apt install curl`, then re-run";
}

// The Linux install: the script is fetched whole before anything runs it.
// In "curl | sh" the line's status is that of sh, so a failed download
// (name resolution, proxy, TLS) passes as a success, and a download cut off
// midway feeds a truncated script to a root shell. Held in a variable, the
// script runs only when curl succeeded, and curl's own status and message
// end the step otherwise; there is no temporary file to clean up.
std::string linuxInstallScript() {
  return "script=$(curl -fsSL " + std::string(urls::OllamaInstallScript) + ") && printf '%s\\n' \"$script\" | sh";
}

}  // namespace

std::string OllamaBase(std::string_view value) {
  std::string_view text = text::trim(value);
  if (text.empty()) return std::string(kOllamaDefaultBase);

  std::string scheme = "http";
  std::string_view addr = text;
  if (size_t sep = text.find("://"); sep != std::string_view::npos) {
    // An empty scheme would make an unusable URL; "http" is what was meant.
    if (sep > 0) scheme = std::string(text.substr(0, sep));
    addr = text.substr(sep + 3);
  }
  while (!addr.empty() && addr.back() == '/') addr.remove_suffix(1);

  std::string host, port;
  if (auto split = splitHostPort(addr)) {
    host = std::move(split->host);
    port = std::move(split->port);
  } else {
    host = trimBrackets(addr);
  }
  // "host:" names no port; Ollama listens on its default then.
  if (port.empty()) port = kOllamaDefaultPort;
  const bool numericPort = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";

  std::string base = host.find(':') != std::string::npos ? scheme + "://[" + host + "]:" + port
                                                         : scheme + "://" + host + ":" + port;
  // What is left of a garbled value (or an escaped host such as "a%23b",
  // which decodes to no host name) is no address to probe; Ollama itself
  // falls back to its default then.
  // A port that is not a number is as garbled.
  auto parsed = boost::urls::parse_absolute_uri(base);
  // The base has no path: a path in what was parsed means the parser split
  // the host differently (it reads "0.1.0.0h" as an address and a path).
  if (!numericPort || !parsed || !parsed->encoded_path().empty() || (parsed->host_type() == boost::urls::host_type::name && !net::is_host_name(parsed->host_name()))) {
    return std::string(kOllamaDefaultBase);
  }
  return base;
}

Result<Method> ollamaAutoMethod(const Env& env) {
  if (env.HostOS == "linux") {
    if (env.has("curl")) return Method::Script;
    // Missing curl is one package away on Debian and Ubuntu, nearer than Docker.
    if (!env.has("docker") && env.has("apt-get")) {
      return fail(Error::make("cannot pick an install method automatically on linux: curl is missing; " +
                              curlFromApt(env)));
    }
  } else if (env.HostOS == "darwin") {
    if (env.has("brew")) return Method::Brew;
    if (env.has("curl") && env.has("unzip")) return Method::Script;
  } else if (env.HostOS == "windows") {
    if (env.has("winget")) return Method::Winget;
    if (env.has("powershell")) return Method::Script;
  }
  if (env.has("docker")) return Method::Docker;
  return fail(Error::make("cannot pick an install method automatically on " + env.HostOS + ": install Docker (" +
                          std::string(urls::DockerInstallGuide) + ") or download Ollama from " +
                          std::string(urls::OllamaDownloadPage) + ", then re-run"));
}

Result<std::vector<Step>> ollamaSteps(const Env& env, Method method, const std::string&) {
  switch (method) {
    case Method::Brew:
      if (!env.has("brew")) return fail(Error::make("Homebrew was not found (" + std::string(urls::HomebrewHome) + ")"));
      return std::vector<Step>{step("Install Ollama with Homebrew", {"brew", "install", "ollama"}),
                               step("Start the Ollama service", {"brew", "services", "start", "ollama"})};

    case Method::Winget:
      if (env.HostOS != "windows" || !env.has("winget")) return fail(Error::make("winget is only available on Windows"));
      return std::vector<Step>{step("Install Ollama with winget",
                                    {"winget", "install", "--id", "Ollama.Ollama", "-e", "--accept-package-agreements",
                                     "--accept-source-agreements"})};

    case Method::Script:
      if (env.HostOS == "linux") {
        if (!env.has("curl")) {
          if (env.has("apt-get")) return fail(Error::make("the install script needs curl: " + curlFromApt(env)));
          return fail(Error::make("the install script needs curl (or use --method docker)"));
        }
        Step s = sh("Install Ollama with the official install script (creates a systemd service)",
                    linuxInstallScript());
        s.Sudo = !env.Root;
        s.URLs = {std::string(urls::OllamaInstallScript)};
        return std::vector<Step>{s};
      }
      if (env.HostOS == "darwin") {
        if (!env.has("curl") || !env.has("unzip")) {
          return fail(Error::make("the macOS download needs curl and unzip (or use --method brew|docker)"));
        }
        return macSteps(env);
      }
      if (env.HostOS == "windows") {
        if (!env.has("powershell")) {
          return fail(Error::make("the install script needs PowerShell (or use --method winget|docker)"));
        }
        const std::string command = "irm " + std::string(urls::OllamaPowerShellInstaller) + " | iex";
        Step s = step("Install Ollama with the official PowerShell installer",
                      {"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", command});
        s.Display = "powershell -NoProfile -ExecutionPolicy Bypass -Command \"" + command + "\"";
        s.URLs = {std::string(urls::OllamaPowerShellInstaller)};
        return std::vector<Step>{s};
      }
      return fail(Error::make("no official install script for " + env.HostOS + " (use --method docker)"));

    case Method::Docker:
      return dockerSteps(env, std::string(OllamaContainer), ollamaDockerArgs);

    case Method::Auto:
      break;
  }
  return fail(Error::make("method " + text::quote(MethodName(method)) + " is not supported for ollama"));
}

Step ollamaStartStep(const Env& env) {
  if (env.OllamaService) {
    std::vector<std::string> argv = {"systemctl", "start", "ollama"};
    // Without sudo, systemctl asks for authorisation itself.
    if (!env.Root && env.has("sudo")) argv.insert(argv.begin(), "sudo");
    return step("Start the Ollama service", std::move(argv));
  }
  Step s = step("Start the Ollama server in the background", {"ollama", "serve"});
  s.Display = "ollama serve";
  s.Detached = true;
  return s;
}

bool OllamaSystemdUnit(const std::function<bool(const std::string&)>& exists) {
  // systemd creates this directory at boot; a unit file on a machine that
  // runs another init (a container, WSL without systemd) cannot be started.
  if (!exists("/run/systemd/system")) return false;
  for (std::string_view dir : {"/etc/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system"}) {
    if (exists(std::string(dir) + "/ollama.service")) return true;
  }
  return false;
}

std::vector<std::string> ollamaDockerArgs(bool gpu) {
  std::vector<std::string> args = {"docker", "run",           "-d", "--name",    "ollama",
                                   "--restart", "unless-stopped", "-v", "ollama:/root/.ollama",
                                   "-p",        "127.0.0.1:11434:11434"};
  if (gpu) args.push_back("--gpus=all");
  args.push_back("ollama/ollama");
  return args;
}

std::vector<std::string> OllamaCandidates(std::string_view hostOS, const EnvLookup& getenv) {
  if (hostOS == "darwin") {
    std::vector<std::string> out = {"/opt/homebrew/bin/ollama", "/usr/local/bin/ollama",
                                    "/Applications/Ollama.app/Contents/Resources/ollama"};
    // The home directory as the system reports it (HOME on macOS), not the
    // installer's Home setting.
    const std::string home = getenv("HOME");
    if (!home.empty()) out.push_back(joinFor(hostOS, {home, "Applications", "Ollama.app", "Contents", "Resources", "ollama"}));
    return out;
  }
  if (hostOS == "windows") {
    std::vector<std::string> out;
    if (std::string local = getenv("LOCALAPPDATA"); !local.empty()) {
      out.push_back(joinFor(hostOS, {local, "Programs", "Ollama", "ollama.exe"}));
    }
    if (std::string programs = getenv("ProgramFiles"); !programs.empty()) {
      out.push_back(joinFor(hostOS, {programs, "Ollama", "ollama.exe"}));
    }
    return out;
  }
  return {"/usr/local/bin/ollama", "/usr/bin/ollama"};
}

}  // namespace harlune::install
