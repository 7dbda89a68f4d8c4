#include "base/child_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/event.hpp"
#include "base/process_tree.hpp"
#include "base/signal_restart.hpp"
#include "base/sys_error.hpp"

namespace harlune::proc {

namespace bp = boost::process::v2;

namespace {

// Waits for a process so it does not linger as a zombie. Should the loop shut
// down first, the process is let go without a blocking wait.
asio::awaitable<void> reap(bp::process proc) {
  struct Release {
    bp::process& proc;
    bool reaped = false;
    ~Release() {
      if (!reaped) (void)proc.detach();
    }
  } release{proc};
  co_await proc.handle().async_wait(asio::as_tuple(asio::use_awaitable));
  release.reaped = true;
  // The process id may be reused from now on: the handle must not act on it.
  (void)proc.detach();
}

// "killed", "terminated", "interrupt": the system's name of the signal,
// starting lower-case, as shells and Go's exec report it.
std::string signal_name(int sig) {
  const char* text = ::strsignal(sig);
  std::string name = text ? text : "signal " + std::to_string(sig);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

Error exit_error(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return Error::with(ExitKind{code, 0}, "exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return Error::with(ExitKind{0, sig}, "signal: " + signal_name(sig));
  }
  return Error::with(ExitKind{-1, 0}, "exit status unknown");
}

// Collects a child that exists but has no process object watching it: one
// whose exec failed (it is exiting already) or the intermediate process of a
// detached start. Either ends at once, so the blocking wait is short.
void collect(int pid, bool kill) {
  if (pid <= 0) return;
  if (kill) ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// One stream of the child as the launcher takes it.
template <class Binding>
Binding binding(Stdio mode, std::optional<asio::readable_pipe>& pipe) {
  switch (mode) {
    case Stdio::Inherit:
      return Binding{};
    case Stdio::Pipe:
      if (pipe) return Binding(*pipe);
      break;
    case Stdio::Null:
      break;
  }
  return Binding(nullptr);
}

// The agent's environment without the variables named in `hidden`. The
// entries point into the process environment, which nothing changes while a
// child is being started.
std::vector<const char*> environment_without(std::span<const std::string_view> hidden) {
  std::vector<const char*> env;
  for (char** entry = ::environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::find(hidden.begin(), hidden.end(), name) == hidden.end()) env.push_back(*entry);
  }
  env.push_back(nullptr);
  return env;
}

// Starts the program the way Boost.Process does, with extra launcher
// initialisers. On failure no child is left behind. `stdio` is taken by
// reference: its bindings own descriptors and must never be copied.
template <class... Inits>
Result<bp::process> launch(asio::any_io_executor ex, const std::string& path, const std::vector<std::string>& args,
                           std::span<const std::string_view> hiddenEnv, bp::process_stdio& stdio, Inits&&... inits) {
  bp::default_process_launcher launcher;
  const std::vector<const char*> env = environment_without(hiddenEnv);
  launcher.env = env.data();
  boost::system::error_code ec;
  try {
    auto proc = launcher(ex, ec, std::filesystem::path(path), args, stdio, std::forward<Inits>(inits)...);
    if (!ec) {
      // The process handle has installed the SIGCHLD handler by now.
      restart_calls_after(SIGCHLD);
      return proc;
    }
  } catch (...) {
    // Setting up the handle of a started process can throw (registering it
    // with the loop failed); the process then runs unwatched.
    if (!ec) ec = boost::system::error_code(EAGAIN, boost::system::system_category());
  }
  collect(launcher.pid, true);
  return fail(sys_error("fork/exec", path, ec.value()));
}

}  // namespace

struct Child::Impl {
  explicit Impl(asio::any_io_executor ex) : executor(ex) {}
  asio::any_io_executor executor;
  std::optional<bp::process> proc;  // empty once reaped or handed to the reaper
  std::optional<asio::readable_pipe> out, err;
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

namespace {

// Kills a child that is still watched and leaves its reaping to the loop.
void kill_and_reap(Child::Impl& s) {
  if (!s.proc) return;
  // The whole tree: a shell's pipeline or a script's helpers would run on.
  kill_tree(s.proc->id());
  asio::co_spawn(s.executor, reap(std::move(*s.proc)), asio::detached);
  s.proc.reset();
}

}  // namespace

Child::~Child() {
  if (impl_) kill_and_reap(*impl_);
}

int Child::pid() const { return impl_ && impl_->proc ? impl_->proc->id() : -1; }

namespace {

// Copies a pipe into its sink until the end of the stream or until `ctx`
// ends; `finished` counts down when it stops.
asio::awaitable<void> pump(Context ctx, asio::readable_pipe& pipe, Sink sink, std::shared_ptr<int> running,
                           std::shared_ptr<Event> finished) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await ctx.run([&](auto tok) { return pipe.async_read_some(asio::buffer(buf), tok); });
    if (n > 0 && sink) sink(std::string_view(buf, n));
    if (ec) break;
  }
  if (--*running == 0) finished->set();
}

// Passes on what is in the pipe right now, without waiting for writers.
void drain(asio::readable_pipe& pipe, const Sink& sink) {
  const int fd = pipe.native_handle();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0 && sink) sink(std::string_view(buf, static_cast<size_t>(n)));
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;  // the end, or nothing more right now
  }
}

}  // namespace

asio::awaitable<Error> Child::wait(Context ctx, Sink out, Sink err) {
  Impl& s = *impl_;
  if (!s.proc) co_return Error::make("wait: the process was already waited for");

  // Pipes are read while the program runs, so it never blocks on a full one.
  Context pumps = ctx.child();
  auto running = std::make_shared<int>(0);
  auto finished = std::make_shared<Event>(s.executor);
  for (auto [pipe, sink] : {std::pair{&s.out, &out}, std::pair{&s.err, &err}}) {
    if (!*pipe) continue;
    ++*running;
    asio::co_spawn(s.executor, pump(pumps, **pipe, *sink, running, finished), asio::detached);
  }

  auto [ec, status] = co_await ctx.run([&](auto tok) { return s.proc->handle().async_wait(tok); });
  // Only a cancelled wait leaves the program running. Any other failure
  // means it is no longer ours to wait for (or to kill: its id may be taken).
  const bool cancelled = ec == asio::error::operation_aborted;
  const bool exited = !ec;

  // Stop the readers and wait for them: they use the pipes and the sinks.
  pumps.cancel();
  if (*running > 0) co_await finished->wait(Context::root(s.executor));
  if (!cancelled) {
    (void)s.proc->detach();  // reaped: its id may be reused now
    s.proc.reset();
  }
  for (auto [pipe, sink] : {std::pair{&s.out, &out}, std::pair{&s.err, &err}}) {
    if (!*pipe) continue;
    if (exited) drain(**pipe, *sink);
    boost::system::error_code ignored;
    (*pipe)->close(ignored);
  }

  if (cancelled) {
    kill_and_reap(s);
    Error cause = ctx.cause();
    co_return cause ? cause : context_canceled();
  }
  if (!exited) co_return Error::make("wait: " + ec.message());
  co_return exit_error(status);
}

Result<Child> spawn(asio::any_io_executor executor, const std::string& path, const std::vector<std::string>& args,
                    Streams streams, std::span<const std::string_view> hiddenEnv) {
  auto impl = std::make_unique<Child::Impl>(executor);
  if (streams.out == Stdio::Pipe) impl->out.emplace(executor);
  if (streams.err == Stdio::Pipe) impl->err.emplace(executor);
  bp::process_stdio stdio{
      streams.in == Stdio::Inherit ? bp::detail::process_input_binding{} : bp::detail::process_input_binding(nullptr),
      binding<bp::detail::process_output_binding>(streams.out, impl->out),
      binding<bp::detail::process_error_binding>(streams.err, impl->err)};
  auto proc = launch(executor, path, args, hiddenEnv, stdio);
  if (!proc) return fail(proc.error());
  impl->proc.emplace(std::move(*proc));
  return Child(std::move(impl));
}

namespace {

// Runs in the forked child just before exec: forks once more and lets the
// first child exit, so the program is adopted by the system instead of
// being our child; the program then leads a process group of its own. The
// exec-error pipe of the launcher stays open in the grandchild, so a failed
// exec is still reported to the caller.
struct DetachInit {
  template <class Launcher>
  boost::system::error_code on_exec_setup(Launcher&, const std::filesystem::path&, const char* const*) {
    pid_t pid = ::fork();
    if (pid < 0) return boost::system::error_code(errno, boost::system::system_category());
    if (pid > 0) ::_exit(0);
    if (::setpgid(0, 0) != 0) return boost::system::error_code(errno, boost::system::system_category());
    return {};
  }
};

}  // namespace

Error spawn_detached(asio::any_io_executor executor, const std::string& path, const std::vector<std::string>& args,
                     std::span<const std::string_view> hiddenEnv) {
  bp::process_stdio stdio{nullptr, nullptr, nullptr};
  auto proc = launch(executor, path, args, hiddenEnv, stdio, DetachInit{});
  if (!proc) return proc.error();
  // The intermediate process has exited by now (the launcher returns once
  // the program was exec'd); collect it here.
  collect(proc->detach().id(), false);
  return {};
}

}  // namespace harlune::proc
