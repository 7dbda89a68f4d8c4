/*
 * Works out where the configuration file lives from the environment, with the user database as a
 * fallback for the home directory. An empty variable counts as unset.
 */
#include "config/config.hpp"

#include "base/path.hpp"

#include <pwd.h>
#include <unistd.h>

namespace harlune::config {

namespace {
constexpr std::string_view kAppDir = "harlune";
constexpr std::string_view kFileName = "config.json";

// $HOME, else the account's home from the user database; "" when unknown.
std::string homeDir(const EnvLookup& lookup) {
  if (std::string home = lookup("HOME"); !home.empty()) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // A return of 0 with found still null means the user has no entry. pw_dir points into buf, so it
  // must be copied into the returned string here.
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return {};
}
}  // namespace

std::string Dir(const EnvLookup& lookup) {
  if (std::string dir = lookup("HARLUNE_CONFIG_DIR"); !dir.empty()) return dir;
  if (std::string xdg = lookup("XDG_CONFIG_HOME"); !xdg.empty()) return path::join({xdg, kAppDir});
  std::string home = homeDir(lookup);
  return path::join({home.empty() ? std::string_view(".") : std::string_view(home), ".config", kAppDir});
}

std::string Path(const EnvLookup& lookup) { return path::join({Dir(lookup), kFileName}); }

}  // namespace harlune::config
