/*
 * Reads whole files, creates directory trees and replaces files by way of a temporary one, using
 * POSIX calls directly. Failed calls come back as Error values carrying the errno, which
 * is_not_exist later looks for. Descriptors and the temporary file are owned by scope guards, so
 * early returns need no cleanup of their own. In replace_file the order matters: the content must
 * be complete and flushed before the rename makes it visible.
 */
#include "base/files.hpp"

#include "base/path.hpp"
#include "base/secure_random.hpp"
#include "base/sys_error.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harlune::files {

namespace {

// Closes a descriptor on every way out of a scope, unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close a descriptor that the caller now owns.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Error write_all(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error("write", name, errno);
    }
    // A write may accept only part of the data: if 4 of 10 bytes are taken, the next round offers
    // the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::uint32_t temp_suffix() {
  std::uint32_t r = 0;
  if (secure_random(&r, sizeof r)) {
    // Uniqueness comes from O_EXCL; the number only avoids collisions.
    r = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        static_cast<std::uint32_t>(::getpid());
  }
  return r;
}

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::string> read_file(const std::string& path, std::size_t maxSize) {
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(sys_error("open", path, errno));
  std::string data;
  struct stat st;
  // The size reported here only allows an early refusal and a reservation. The file may grow
  // meanwhile, and some files report 0, so the loop below reads to the end and checks the limit
  // again.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uintmax_t>(st.st_size) > maxSize) return fail(Error::make("read " + path + ": file too large"));
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error("read", path, errno));
    }
    if (n == 0) break;
    // data.size() never exceeds maxSize, so the subtraction cannot wrap. With a limit of 5000 and
    // 4096 bytes held, 904 more fit and a read of 905 is refused.
    if (static_cast<size_t>(n) > maxSize - data.size()) return fail(Error::make("read " + path + ": file too large"));
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

bool is_not_exist(const Error& err) { return has_errno(err, ENOENT) || has_errno(err, ENOTDIR); }

Error make_dirs(const std::string& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sys_error("mkdir", dir, ENOTDIR);
  }
  std::string parent = path::dir(dir);
  // Recursion stops at ".", "/" or a path that is its own parent; otherwise the parent is made
  // before its child.
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = make_dirs(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved first, because the stat in is_dir may overwrite errno.
    int code = errno;
    // Another process may have made it in the meantime.
    if (is_dir(dir)) return {};
    return sys_error("mkdir", dir, code);
  }
  return {};
}

Error replace_file(const std::string& path, std::string_view data, unsigned mode, std::string_view tempPrefix) {
  const std::string dir = path::dir(path);
  std::string temp;
  int rawFd = -1;
  for (int attempt = 0; attempt < 100 && rawFd < 0; ++attempt) {
    temp = path::join({dir, std::string(tempPrefix) + std::to_string(temp_suffix())});
    rawFd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name already taken is worth another try with a new suffix; other failures would most
    // likely repeat.
    if (rawFd < 0 && errno != EEXIST) break;
  }
  if (rawFd < 0) return sys_error("createtemp", path::join({dir, std::string(tempPrefix) + "*"}), errno);
  FdGuard fd(rawFd);

  // From here on the temporary file is removed on every way out but the
  // successful rename.
  struct TempGuard {
    const std::string& name;
    bool renamed = false;
    ~TempGuard() {
      if (!renamed) ::unlink(name.c_str());
    }
  } removeTemp{temp};

  // Until here the file is open to its owner only (0600). fchmod sets the mode exactly, whereas a
  // mode passed to open is reduced by the umask.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return sys_error("chmod", temp, errno);
  if (Error err = write_all(fd.get(), data, temp)) return err;
  // Without the flush a power cut right after the rename can leave an empty
  // file in place of both the old and the new content.
  if (::fsync(fd.get()) != 0) return sys_error("sync", temp, errno);
  // Released before closing, so the guard cannot close the same number again after it has been
  // reused.
  if (::close(fd.release()) != 0) return sys_error("close", temp, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int code = errno;
    return Error::with(SysErrorKind{code}, "rename " + temp + " " + path + ": " + errno_text(code));
  }
  removeTemp.renamed = true;
  return {};
}

}  // namespace harlune::files
