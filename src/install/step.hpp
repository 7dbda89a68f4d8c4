// The pieces of an install plan: the install method, one command of the
// plan, and the probe of local tools that the step builders consult.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace harlune::install {

enum class Method { Auto, Script, Brew, Winget, Docker };

// "auto", "script", "brew", "winget", "docker".
std::string_view MethodName(Method method);

// The --method value: surrounding blanks and letter case do not matter, and
// empty means "auto". Error: "unknown --method %q (use auto, script, brew,
// winget or docker)", quoting the text as typed.
Result<Method> ParseMethod(std::string_view text);

// One command of a plan.
struct Step {
  std::string Title;              // one line shown above the command
  std::vector<std::string> Argv;  // run directly, never through a shell unless Argv starts one
  std::string Display;            // the command as shown; empty shows Argv through QuoteArgv
  bool Sudo = false;              // the command elevates itself and may ask for a password (display only)
  bool Detached = false;          // starts a long-running server that is not waited for
  std::vector<std::string> URLs;  // addresses the command downloads from

  // Display, or QuoteArgv(Argv) when Display is empty.
  std::string Text() const;
  bool operator==(const Step&) const = default;
};

// A step with only a title and an argument list.
Step step(std::string title, std::vector<std::string> argv);
// A step that runs `script` with "sh -c" and shows the script itself.
Step sh(std::string title, std::string script);

// The arguments joined with spaces, each one that is empty or holds a blank,
// a quote or a shell operator in single quotes (an inner ' becomes '\'').
// For display only.
std::string QuoteArgv(const std::vector<std::string>& args);

// The probe of the local tools that the step builders consult.
struct Env {
  std::string HostOS;  // "linux", "darwin", "windows" or another lower-case name
  std::string Home;    // the user's home directory
  std::function<bool(std::string_view)> LookPath;  // is the program on the search path; may be empty
  bool Root = false;                               // running as the administrative user
  bool DockerNVIDIA = false;                       // Docker reports an NVIDIA container runtime
  std::set<std::string, std::less<>> Containers;   // every existing Docker container, running or stopped
  bool OllamaService = false;  // systemd runs here and has the "ollama" unit (Linux)

  // False when LookPath is empty, else LookPath(name).
  bool has(std::string_view name) const;
};

}  // namespace harlune::install
