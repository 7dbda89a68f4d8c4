// A fresh directory for one test, removed with everything in it when the
// object goes away.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harlune::test {

class TempDir {
 public:
  TempDir();  // made under $TMPDIR (or /tmp); fails the test when it cannot be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with `name`.
  std::string file(std::string_view name) const;
  // Writes `content` to file(name), creating missing directories.
  void write(std::string_view name, std::string_view content) const;
  // The content of file(name); "" when it cannot be read.
  std::string read(std::string_view name) const;
  // The names of the entries of path()/sub, sorted.
  std::vector<std::string> list(std::string_view sub = "") const;

 private:
  std::string path_;
};

// The permission bits of `path` (0600, 0700, ...); nullopt when it does not exist.
std::optional<unsigned> file_mode(const std::string& path);

}  // namespace harlune::test
