/*
 * Gives a test a directory of its own and small helpers to write, read and list files in it. The
 * constructor creates it and the destructor removes it, with path_ left empty when creation
 * failed.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <sys/stat.h>

namespace harlune::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so tmpl holds the
  // real name afterwards.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/harlune-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary directory under " << tmpl;
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code overloads keep file system errors from throwing out of the destructor.
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const {
  if (name.empty()) return path_;
  return path_ + "/" + std::string(name);
}

void TempDir::write(std::string_view name, std::string_view content) const {
  fs::path p = file(name);
  std::error_code ec;
  // Writing "a/b.txt" creates "a" first.
  fs::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  // After a failed open this insertion fails too, so the check below reports both.
  f << content;
  if (!f) ADD_FAILURE() << "cannot write " << p;
}

std::string TempDir::read(std::string_view name) const {
  std::ifstream f(file(name), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> TempDir::list(std::string_view sub) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(file(sub), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<unsigned> file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Drops the file type bits: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

}  // namespace harlune::test
