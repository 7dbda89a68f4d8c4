/*
 * Runs redis-server as a direct child and tracks it by pid_, which is positive exactly while there
 * is a child to reap. The constructor picks the ports and writes the TLS files; Start forks, execs
 * and then polls with PING until the server answers, ends or runs out of time. Stop asks with
 * SIGTERM and falls back to killAndReap, which Kill uses at once. Ports and directory belong to
 * the object, not to one run, so the URLs stay the same across restarts.
 */
#include "support/redis_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/look_path.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_binary.hpp"
#include "support/test_tls.hpp"

namespace harlune::test {

namespace {

constexpr auto kRedisProbePause = std::chrono::milliseconds(20);

// When the search finds nothing, the fixed path is tried anyway. If that is missing too, execv
// fails, the child exits with 127, and Start reports the raw wait status 32512 (127 * 256).
std::string redisServerProgram() {
  auto found = look_path("redis-server");
  return found ? *found : std::string("/usr/bin/redis-server");
}

// True when 127.0.0.1:`port` answers an inline PING with a reply line:
// "+PONG", or "-NOAUTH ..." when a password is required. Either way the
// server is up and serving.
bool answersPing(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // One second per blocking step, so a server that accepts but stays silent cannot keep Start from
  // checking its deadline.
  struct timeval limit = {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    static constexpr char kPing[] = "PING\r\n";
    // sizeof counts the terminating null, so 7 - 1 = 6 bytes are sent.
    if (::send(fd, kPing, sizeof kPing - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kPing - 1)) {
      char reply[64];
      ssize_t got = ::recv(fd, reply, sizeof reply, 0);
      answered = got > 0 && (reply[0] == '+' || reply[0] == '-');
    }
  }
  ::close(fd);
  return answered;
}

}  // namespace

RedisServer::RedisServer(RedisServerOptions options)
    : options_(std::move(options)), program_(redisServerProgram()), port_(refused_port()) {
  if (options_.tls) {
    // One server process listens on both ports, so they must differ; the draw is repeated until
    // they do.
    tlsPort_ = refused_port();
    while (tlsPort_ == port_) tlsPort_ = refused_port();
    const TestIdentity& server = test_server_identity();
    dir_.write("server.pem", server.certPem);
    dir_.write("server.key", server.keyPem);
    dir_.write("ca.pem", test_ca().cert_pem());
  }
}

RedisServer::~RedisServer() { Stop(); }

std::string RedisServer::url() const {
  std::string auth = options_.password.empty() ? "" : ":" + options_.password + "@";
  return "redis://" + auth + "127.0.0.1:" + std::to_string(port_);
}

std::string RedisServer::tls_url() const {
  if (!options_.tls) return "";
  std::string auth = options_.password.empty() ? "" : ":" + options_.password + "@";
  return "rediss://" + auth + "127.0.0.1:" + std::to_string(tlsPort_) + "?ca=" + ca_file();
}

std::string RedisServer::log() const { return dir_.read("redis.log"); }

::testing::AssertionResult RedisServer::Start() {
  if (pid_ > 0) return ::testing::AssertionSuccess();
  if (dir_.path().empty()) return ::testing::AssertionFailure() << "redis-server: no temporary directory";

  // The empty --save value turns snapshots off, which together with --appendonly no makes a
  // restart begin with no data. --daemonize no keeps the server in the forked process, so pid_
  // stays its process id and waitpid sees its end.
  std::vector<std::string> argv = {program_,      "--port",       std::to_string(port_), "--bind",
                                   "127.0.0.1",   "--save",       "",                    "--appendonly",
                                   "no",          "--daemonize",  "no",                  "--dir",
                                   dir_.path()};
  if (!options_.password.empty()) argv.insert(argv.end(), {"--requirepass", options_.password});
  if (options_.tls) {
    argv.insert(argv.end(), {"--tls-port", std::to_string(tlsPort_), "--tls-cert-file", dir_.file("server.pem"),
                             "--tls-key-file", dir_.file("server.key"), "--tls-ca-cert-file", ca_file(),
                             "--tls-auth-clients", "no"});
  }
  argv.insert(argv.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  // Everything that allocates is prepared before fork, since the child may not allocate. argvp
  // points into argv, so argv must not change from here on.
  auto argvp = pointers(argv);
  const std::string logPath = dir_.file("redis.log");
  const pid_t parent = ::getpid();
  const long maxFd = ::sysconf(_SC_OPEN_MAX);
  // Bounds the fallback loop that closes descriptors one by one: a limit of 1024 is used as it is,
  // while 1048576 or an unknown limit becomes 65536.
  const int lastFd = static_cast<int>(maxFd > 0 && maxFd < 65536 ? maxFd : 65536);

  pid_t pid = ::fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec: this process may
    // have had other threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the test died before prctl
    int in = ::open("/dev/null", O_RDONLY);
    // Appending keeps the output of earlier runs, so after a restart log() shows all runs of this
    // object.
    int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The test's own sockets and files stay with the test: a copy held by
    // the server would keep them open after the test closed them.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
      // Used when close_range fails, for example on a kernel that does not have it.
      for (int fd = 3; fd < lastFd; ++fd) ::close(fd);
    }
    ::execv(argvp.front(), argvp.data());
    ::_exit(127);
  }
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + options_.startLimit;
  for (;;) {
    if (answersPing(port_)) return ::testing::AssertionSuccess();
    int status = 0;
    // A match means the child has ended and this call has reaped it. pid_ is cleared at once,
    // because the system may give that number to another process, which Stop would then signal.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return ::testing::AssertionFailure() << program_ << " ended at start (status " << status << "); its log:\n"
                                           << log();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Killed before the message is built, so a failed Start leaves no child behind and Start can
      // be called again.
      killAndReap();
      return ::testing::AssertionFailure() << program_ << " did not answer on port " << port_ << " within "
                                           << options_.startLimit.count() << " ms; its log:\n"
                                           << log();
    }
    std::this_thread::sleep_for(kRedisProbePause);
  }
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + options_.stopLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as stopped.
    if (got == pid_ || (got < 0 && errno == ECHILD)) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  killAndReap();
}

void RedisServer::Kill() {
  if (pid_ > 0) killAndReap();
}

// Callers make sure that pid_ is positive: kill with -1 would signal every process the test is
// allowed to reach.
void RedisServer::killAndReap() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Blocks until the child is gone; a signal that interrupts the wait only restarts it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace harlune::test
