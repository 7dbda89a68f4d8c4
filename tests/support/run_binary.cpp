/*
 * Starts a child with posix_spawn and collects its output on a reader thread that polls both
 * pipes. The reader appends to result under mu and notifies cv, on which wait_until and wait
 * sleep; readerDone tells them that no more output will come. wait then joins the reader and reaps
 * the child before it returns the result. The destructor does the same after killing a child not
 * yet reaped, so a RunningBinary can be dropped at any point.
 */
#include "support/run_binary.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <array>
#include <optional>

namespace harlune::test {

namespace {

// The bytes of an ELF header that say which machine runs it: class, byte
// order and machine number. nullopt for anything that is not ELF.
[[maybe_unused]] std::optional<std::array<unsigned char, 4>> elfMachine(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Twenty bytes reach just past the machine number at offsets 18 and 19; a shorter file yields
  // nullopt.
  unsigned char head[20] = {};
  const ssize_t got = ::read(fd, head, sizeof head);
  ::close(fd);
  if (got != static_cast<ssize_t>(sizeof head) || head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' ||
      head[3] != 'F') {
    return std::nullopt;
  }
  return std::array<unsigned char, 4>{head[4], head[5], head[18], head[19]};
}

// util-linux's setpriv (Essential on Debian, so always there).
constexpr std::string_view kSetpriv = "/usr/bin/setpriv";

// Owns both ends of a pipe. -1 marks an end that is closed or was never opened, so close() can be
// called repeatedly.
struct Pipe {
  int read = -1, write = -1;
  ~Pipe() { close(); }
  void close() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

}  // namespace

struct RunningBinary::Impl {
  RunResult result;  // out and err guarded by mu until the reader ends
  pid_t pid = -1;
  bool reaped = false;
  std::chrono::steady_clock::time_point deadline;
  Pipe out, err;
  int wake[2] = {-1, -1};  // written to stop the reader early
  std::thread reader;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool readerDone = false;

  void start(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    // Counted from before the spawn and used by wait() alone; wait_until takes its own limit.
    deadline = std::chrono::steady_clock::now() + options.timeout;
    Pipe in;
    for (Pipe* p : {&out, &err, &in}) {
      int fds[2];
      // Close-on-exec keeps the original descriptors out of the child, while the copies made by
      // dup2 on 0, 1 and 2 stay open. A child that inherited in.write would never see the end of
      // its own input.
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.spawnError = std::string("pipe: ") + std::strerror(errno);
        return;
      }
      p->read = fds[0];
      p->write = fds[1];
    }
    if (::pipe2(wake, O_CLOEXEC) != 0) {
      result.spawnError = std::string("pipe: ") + std::strerror(errno);
      return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input) {
      posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    std::vector<std::string> argv = command_line(program, args);
    if (options.dieWithParent) {
      // posix_spawn runs nothing of ours in the child, so the parent-death
      // signal is set by a launcher that keeps it across its exec.
      argv.insert(argv.begin(), {std::string(kSetpriv), "--pdeathsig", "KILL", "--"});
    }
    // The first word is what gets executed: setpriv, the emulator or the program itself.
    // posix_spawn does not search PATH, so it must be a usable path.
    const std::string launcher = argv.front();
    std::vector<std::string> envp = options.env;
    auto argvp = pointers(argv);
    auto envpp = pointers(envp);
    // The error comes back as the return value, not in errno. With a launcher in front it concerns
    // the launcher only: a missing program then shows in the exit status, not in spawnError.
    int rc = ::posix_spawn(&pid, launcher.c_str(), &actions, nullptr, argvp.data(), envpp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      // -1 makes signal(), reap() and wait() skip a child that never existed.
      pid = -1;
      result.spawnError = "spawn " + program + ": " + std::strerror(rc);
      return;
    }
    // Only the child holds the write ends now, so its exit ends our reads.
    for (Pipe* p : {&out, &err}) {
      ::close(p->write);
      p->write = -1;
    }
    if (options.input) {
      // Small inputs fit the pipe's buffer: written whole, then end of input.
      ssize_t ignored = ::write(in.write, options.input->data(), options.input->size());
      (void)ignored;
    }
    // The child sees end of input only once the parent's write end is closed too.
    in.close();
    reader = std::thread([this] { readAll(); });
  }

  // Runs on the reader thread until both pipes have ended or a byte arrives on wake. Reading
  // happens outside mu, which is held just for the append, so out() and err() wait only briefly.
  void readAll() {
    struct pollfd pfds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {wake[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buf[8192];
    while (open > 0) {
      int n = ::poll(pfds, 3, -1);
      if (n < 0 && errno == EINTR) continue;
      // Without the wake pipe, a grandchild that still holds the child's stdout could keep this
      // loop going after the child's death.
      if (n < 0 || pfds[2].revents != 0) break;
      for (int i = 0; i < 2; ++i) {
        if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
        ssize_t got = ::read(pfds[i].fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // Zero is end of file and a negative count an error; either retires this stream, and the
        // loop ends when the second one is retired.
        if (got <= 0) {
          pfds[i].fd = -1;  // poll ignores negative descriptors
          --open;
          continue;
        }
        std::lock_guard lock(mu);
        sinks[i]->append(buf, static_cast<size_t>(got));
        cv.notify_all();
      }
    }
    // Set under mu, so a waiter cannot test the flag and then miss the notification.
    std::lock_guard lock(mu);
    readerDone = true;
    cv.notify_all();
  }

  // Does nothing once joined, so the destructor can call it after wait(). The wake byte is
  // harmless when the reader has already finished.
  void stopReader() {
    if (!reader.joinable()) return;
    ssize_t ignored = ::write(wake[1], "x", 1);
    (void)ignored;
    reader.join();
  }

  // Collects the exit status once. Setting reaped stops later signals from going to a process that
  // has since received the same id.
  void reap() {
    if (pid < 0 || reaped) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    // An exit with code 3 gives exitCode 3 and signal 0; a death by SIGKILL leaves exitCode at -1
    // and sets signal to 9.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }

  ~Impl() {
    // The kill comes first, or reap() could wait forever for a child that keeps running. The
    // reader must be joined before the pipes and strings it uses are destroyed.
    if (pid >= 0 && !reaped) ::kill(pid, SIGKILL);
    stopReader();
    reap();
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }
};

RunningBinary::RunningBinary(const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& options)
    : impl_(std::make_unique<Impl>()) {
  impl_->start(program, args, options);
}

RunningBinary::~RunningBinary() = default;

int RunningBinary::pid() const { return impl_->pid; }

void RunningBinary::signal(int sig) {
  if (impl_->pid >= 0 && !impl_->reaped) ::kill(impl_->pid, sig);
}

::testing::AssertionResult RunningBinary::wait_output(std::string_view text, std::chrono::milliseconds limit,
                                                      bool onErr) {
  return wait_until(
      [&](std::string_view out, std::string_view err) { return (onErr ? err : out).find(text) != std::string_view::npos; },
      limit, ::testing::PrintToString(std::string(text)) + " on " + (onErr ? "stderr" : "stdout"));
}

::testing::AssertionResult RunningBinary::wait_until(
    const std::function<bool(std::string_view out, std::string_view err)>& done, std::chrono::milliseconds limit,
    std::string_view what) {
  std::unique_lock lock(impl_->mu);
  const RunResult& r = impl_->result;
  // The end of the reader also wakes this wait, so a child that quits early fails the test at once
  // and not after the whole limit. done is therefore checked again below.
  bool found = impl_->cv.wait_for(lock, limit, [&] { return done(r.out, r.err) || impl_->readerDone; });
  if (found && done(r.out, r.err)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited for " << what << "; stdout so far: " << r.out
                                       << "\nstderr so far: " << r.err;
}

std::string RunningBinary::out() const {
  std::lock_guard lock(impl_->mu);
  return impl_->result.out;
}

std::string RunningBinary::err() const {
  std::lock_guard lock(impl_->mu);
  return impl_->result.err;
}

RunResult RunningBinary::wait() {
  Impl& i = *impl_;
  // A failed start has no reader to set readerDone, so the wait is skipped and the result carries
  // spawnError.
  if (i.pid >= 0) {
    std::unique_lock lock(i.mu);
    // Waits for both streams to end, not for the exit itself; reap() below collects that. A second
    // call finds everything done and returns the same result.
    if (!i.cv.wait_until(lock, i.deadline, [&] { return i.readerDone; })) {
      i.result.timedOut = true;
      ::kill(i.pid, SIGKILL);
    }
  }
  i.stopReader();
  i.reap();
  return i.result;
}

std::vector<std::string> command_line(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
#ifdef HARLUNE_TEST_EMULATOR
  // The emulator shows the test's own program as /proc/self/exe.
  static const auto target = elfMachine("/proc/self/exe");
  // Scripts and missing files yield nullopt, which never equals a valid target, so they run
  // without the emulator.
  if (target && elfMachine(program.c_str()) == target) argv.push_back(HARLUNE_TEST_EMULATOR);
#endif
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

RunResult run_binary(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  return RunningBinary(program, args, options).wait();
}

}  // namespace harlune::test
