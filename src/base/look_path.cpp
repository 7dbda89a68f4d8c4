/*
 * Resolves a program name to the path of an executable file, either by checking a name with a
 * slash directly or by walking PATH until the first match.
 */
#include "base/look_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.hpp"

namespace harlune {

namespace {

bool is_executable(const std::string& path) {
  struct stat st;
  // stat follows symbolic links. Directories are ruled out here because their execute bit means
  // search permission. AT_EACCESS tests the effective user and group, as execution does.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

Result<std::string> look_path(std::string_view name, const EnvLookup& env) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (is_executable(path)) return path;
    return fail(Error::make("exec: " + text::quote(name) + ": not an executable file"));
  }
  // An empty name would only produce the directories themselves, so it goes straight to the error.
  if (!name.empty()) {
    std::string dirs = env("PATH");
    std::string_view rest = dirs;
    for (;;) {
      size_t colon = rest.find(':');
      // Without a colon the count is npos, which takes the whole last entry.
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty() && dir.front() == '/') {
        std::string path(dir);
        if (path.back() != '/') path += '/';
        path += name;
        if (is_executable(path)) return path;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return fail(Error::make("exec: " + text::quote(name) + ": executable file not found in $PATH"));
}

}  // namespace harlune
