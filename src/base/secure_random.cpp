/*
 * Fills the buffer piece by piece, since either source may deliver fewer bytes than asked; when
 * getrandom does not exist, read_urandom takes over for the bytes still to fill.
 */
#include "base/secure_random.hpp"

#include "base/sys_error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace harlune {

namespace {
Error read_urandom(unsigned char* p, std::size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sys_error("open", "/dev/urandom", errno);
  Error err;
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // End of file sets no errno, so a read of 0 bytes is reported as EIO instead of being
      // retried forever.
      err = sys_error("read", "/dev/urandom", got < 0 ? errno : EIO);
      break;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  ::close(fd);
  return err;
}
}  // namespace

Error secure_random(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return read_urandom(p, n);  // kernels before 3.17
      return sys_error("getrandom", "", errno);
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace harlune
