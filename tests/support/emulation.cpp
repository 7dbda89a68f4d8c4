#include "support/emulation.hpp"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_http_server.hpp"

namespace harlune::test {

bool emulated() {
#ifdef HARLUNE_TEST_EMULATOR
  return true;
#else
  return false;
#endif
}

bool socket_errors_untranslated() {
  static const bool untranslated = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(refused_port());
    int err = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 5000);
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    ::close(fd);
    // A loopback connect to a closed port fails at once; any other value
    // than the target's ECONNREFUSED is the emulator's numbering.
    return err != 0 && err != ECONNREFUSED;
  }();
  return untranslated;
}

}  // namespace harlune::test
