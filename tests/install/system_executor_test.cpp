/*
 * Runs real child processes through a SystemExecutor and checks what comes back: captured text,
 * passed-on output, exit errors, and which processes are left. The fixture writes fake programs
 * into a temporary directory and answers the executor's variable lookups from there, so a bare
 * program name resolves only to them. Each awaitable goes through run(), which drives the one
 * shared io_context; contexts and helper coroutines hang on that same loop and make progress only
 * while it runs. Output and Run last as long as their program, whereas Start returns early, so its
 * tests poll files and process state instead.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "base/child_process.hpp"
#include "install/executor.hpp"
#include "support/async_test.hpp"
#include "support/fake_programs.hpp"

namespace harlune::install {
namespace {

using namespace std::chrono_literals;
using harlune::test::child_processes;
using harlune::test::FakePrograms;
using harlune::test::wait_for_pid;

// Gives the target of a symbolic link, here mostly a /proc fd entry, which names what a descriptor
// is open on. readlink() writes no terminating zero, so the string is built from the returned
// length. A link that can't be read gives an empty string.
std::string link_of(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

class SystemExecutorTest : public ::testing::Test {
 protected:
  // The executor keeps a callback into progs. For that reason progs is declared before exec below:
  // it is built first and destroyed last.
  SystemExecutorTest() : exec([this](std::string_view name) { return progs.env(name); }) {}

  // T must be default-constructible, because a task that misses the 30 s limit yields T{}. For an
  // Error that would look like success, so the expectation marks the test as failed before the
  // value is handed on.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto got = harlune::test::run_async(io, std::move(task), 30s);
    EXPECT_TRUE(got) << "did not finish";
    return got ? std::move(*got) : T{};
  }

  Context root() { return Context::root(io.get_executor()); }

  // A context that ends once the loop has run for a moment, while the
  // program under test is running.
  Context cancelled_soon() {
    Context ctx = root();
    // The coroutine holds a copy of ctx, and the tests rely on cancel() through that copy also
    // ending the context returned to the caller. Nothing happens until run() drives the loop, so
    // the 100 ms don't start while the test is still setting up.
    asio::co_spawn(io, [ctx]() -> asio::awaitable<void> {
      co_await ctx.child().sleep(100ms);
      ctx.cancel();
    }, asio::detached);
    return ctx;
  }

  asio::io_context io;
  FakePrograms progs;
  SystemExecutor exec;
};

TEST_F(SystemExecutorTest, LooksProgramsUpOnItsSearchPathOnly) {
  progs.script("tool", "exit 0");
  EXPECT_EQ(exec.LookPath("tool"), progs.bin() + "/tool");
  // A shell is installed on any system that runs these scripts, so finding none shows that the
  // lookup doesn't fall back on the PATH of the test process.
  EXPECT_EQ(exec.LookPath("sh"), std::nullopt) << "the test PATH names only the fake bin directory";
  EXPECT_EQ(exec.LookPath("absent"), std::nullopt);
  EXPECT_EQ(progs.runs("tool"), 0) << "a lookup runs nothing";
}

TEST_F(SystemExecutorTest, OutputGivesTheTextAlsoWhenTheProgramFails) {
  progs.script("talk", "echo \"args: $*\"\necho noise >&2\nexit 3");
  std::vector<std::string> argv = {"talk", "a b", "c"};
  Captured got = run(exec.Output(root(), argv));
  // The comparison is exact, so the line sent to standard error must not be mixed into Text.
  // Output written before a non-zero exit is kept.
  EXPECT_EQ(got.Text, "args: a b c\n");
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err.message(), "exit status 3");
  EXPECT_EQ(got.Err.as<proc::ExitKind>()->status, 3);

  progs.script("quiet", "cat\necho done");  // standard input is the null device: cat ends at once
  std::vector<std::string> quiet = {"quiet"};
  got = run(exec.Output(root(), quiet));
  EXPECT_EQ(got.Text, "done\n");
  EXPECT_FALSE(got.Err);

  std::vector<std::string> absent = {"absent"};
  got = run(exec.Output(root(), absent));
  EXPECT_EQ(got.Err.message(), "exec: \"absent\": executable file not found in $PATH");
  // None of the three calls, the failed lookup included, may leave a child behind, not even a
  // zombie.
  EXPECT_TRUE(child_processes().empty());
}

TEST_F(SystemExecutorTest, OutputAndRunEndWithTheirContext) {
  // exec replaces the shell with sleep under the same pid, so killing the started process ends the
  // sleep as well.
  progs.script("hang", "echo started\nexec sleep 60");
  std::vector<std::string> argv = {"hang"};
  auto start = std::chrono::steady_clock::now();
  Captured got = run(exec.Output(cancelled_soon(), argv));
  EXPECT_TRUE(is_canceled(got.Err)) << got.Err.message();
  EXPECT_TRUE(harlune::test::wait_no_children(io)) << "the program was not killed and reaped";

  std::ostringstream out, err;
  Error ran = run(exec.Run(cancelled_soon(), step("hang", {"hang"}), out, err));
  EXPECT_TRUE(is_canceled(ran)) << ran.message();
  // One limit covers both calls. It lies well below the 60 s sleep, so a program that was waited
  // for instead of killed can't pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(harlune::test::wait_no_children(io)) << "the program was not killed and reaped";
}

TEST_F(SystemExecutorTest, RunPassesOutputAndErrorAndKeepsTheAgentsInput) {
  // $$ is the pid of the script's shell, so readlink reports the shell's standard input and not
  // its own. ${3:-0} makes the exit status 0 unless a third argument is given.
  progs.script("step", "echo \"out $1\"\necho \"err $2\" >&2\nreadlink /proc/$$/fd/0\nexit ${3:-0}");
  std::ostringstream out, err;
  Error ran = run(exec.Run(root(), step("t", {"step", "one", "two"}), out, err));
  EXPECT_FALSE(ran) << ran.message();
  // The expected link is read from this process, so the check holds whether the tests run from a
  // terminal, a pipe or a file. Output differs here: it gives its program the null device.
  EXPECT_EQ(out.str(), "out one\n" + link_of("/proc/self/fd/0") + "\n");
  EXPECT_EQ(err.str(), "err two\n");

  std::ostringstream out2, err2;
  ran = run(exec.Run(root(), step("t", {"step", "x", "y", "7"}), out2, err2));
  EXPECT_EQ(ran.message(), "exit status 7");
  EXPECT_EQ(err2.str(), "err y\n");

  // The shell kills itself with SIGKILL. It then has no exit status, and the message must name the
  // signal.
  progs.script("killer", "kill -9 $$");
  ran = run(exec.Run(root(), step("t", {"killer"}), out, err));
  EXPECT_EQ(ran.message(), "signal: killed");

  ran = run(exec.Run(root(), step("t", {"absent"}), out, err));
  EXPECT_EQ(ran.message(), "exec: \"absent\": executable file not found in $PATH");
  EXPECT_TRUE(child_processes().empty());
}

TEST_F(SystemExecutorTest, RunDoesNotWaitForWhatTheProgramLeftRunning) {
  // The program exits while a process it started keeps its output open.
  const std::string pidFile = progs.dir().file("bg.pid");
  // The background sleep inherits the script's standard output. A Run that read until end of file
  // would therefore last the full 60 s, although the script itself exits at once.
  progs.script("spawner", "/bin/sleep 60 &\necho $! > '" + pidFile + "'\necho spawned");
  std::ostringstream out, err;
  auto start = std::chrono::steady_clock::now();
  Error ran = run(exec.Run(root(), step("t", {"spawner"}), out, err));
  EXPECT_FALSE(ran) << ran.message();
  EXPECT_EQ(out.str(), "spawned\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  int bg = wait_for_pid(pidFile);
  // kill() with pid 0 signals the caller's whole process group, and -1 every process it may
  // signal. A pid that never arrived must end the test before the kill.
  ASSERT_GT(bg, 0);
  ::kill(bg, SIGKILL);
}

TEST_F(SystemExecutorTest, StartLetsTheProgramGoInAGroupOfItsOwn) {
  const std::string pidFile = progs.dir().file("server.pid");
  // The script writes its own pid and then becomes sleep through exec, so the number in the file
  // stays the pid of the running server.
  progs.script("server", "echo $$ > '" + pidFile + "'\nexec /bin/sleep 60");
  Context ctx = root();
  std::vector<std::string> argv = {"server", "serve"};
  Error started = run(exec.Start(ctx, argv));
  ASSERT_FALSE(started) << started.message();
  const int pid = wait_for_pid(pidFile);
  ASSERT_GT(pid, 0);
  // A destructor does the killing because a failed ASSERT returns from the test early, and the
  // server is meant to outlive everything else here.
  struct Cleanup {
    int pid;
    ~Cleanup() { ::kill(pid, SIGKILL); }
  } cleanup{pid};

  auto found = harlune::test::process_state(pid);
  ASSERT_TRUE(found);
  const harlune::test::ProcessState st = *found;
  EXPECT_NE(st.ppid, ::getpid()) << "the server must not be our child";
  EXPECT_EQ(st.pgrp, pid) << "the server leads a process group of its own";
  EXPECT_NE(st.pgrp, ::getpgrp());
  for (int fd : {0, 1, 2}) {
    EXPECT_EQ(link_of("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null") << "fd " << fd;
  }
  EXPECT_TRUE(child_processes().empty()) << "the intermediate process was not collected";

  // Neither the end of the context nor the end of the loop stops it.
  ctx.cancel();
  io.run_for(50ms);
  io.stop();
  // Signal 0 delivers nothing and only tests that the pid exists. A zombie would pass that too,
  // hence the look at the state that follows.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_NE(harlune::test::process_state(pid).value_or(harlune::test::ProcessState{}).state, 'Z');
}

TEST_F(SystemExecutorTest, StartReportsOnlyAFailureToStart) {
  // The file is found by the lookup but refused by exec, so this error arises later than the one
  // for the absent program below. Both have to reach the caller of Start.
  progs.raw("garbage", "this is not a program\n");
  std::vector<std::string> garbage = {"garbage"};
  Error err = run(exec.Start(root(), garbage));
  EXPECT_EQ(err.message(), "fork/exec " + progs.bin() + "/garbage: exec format error");

  std::vector<std::string> absent = {"absent"};
  err = run(exec.Start(root(), absent));
  EXPECT_EQ(err.message(), "exec: \"absent\": executable file not found in $PATH");

  // A program that fails at once was still started.
  progs.script("fails", "exit 1");
  std::vector<std::string> fails = {"fails"};
  EXPECT_FALSE(run(exec.Start(root(), fails)));
  EXPECT_TRUE(child_processes().empty());
}

// Sets an environment variable of this process for the life of a test.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv() runs, because the pointer from
    // getenv() may not survive the change.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  // Empty when the variable was not set, in which case the destructor removes it. A variable that
  // was set to an empty string is put back as such.
  std::optional<std::string> old_;
};

// The content of `path` once a program has put it there (renamed into place
// whole); empty when it did not appear within 20 seconds.
std::string wait_for_file(const std::string& path) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    std::ifstream f(path);
    if (f) return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

TEST_F(SystemExecutorTest, ProgramsDoNotInheritTheAgentsToken) {
  ScopedVariable token("HARLUNE_TOKEN", "tok-secret");
  // The second variable shows that the rest of the environment is still passed on; without it, a
  // program started with no environment at all would look right.
  ScopedVariable kept("HARLUNE_TEST_KEPT", "kept");
  // With "-" and not ":-", the shell prints "unset" only if the variable is missing. A token that
  // was merely blanked would print nothing and fail the comparison.
  const std::string report = "printf '%s %s\\n' \"${HARLUNE_TOKEN-unset}\" \"${HARLUNE_TEST_KEPT-unset}\"";
  progs.script("show-env", report);

  std::vector<std::string> argv = {"show-env"};
  Captured got = run(exec.Output(root(), argv));
  EXPECT_FALSE(got.Err) << got.Err.message();
  EXPECT_EQ(got.Text, "unset kept\n") << "Output";

  std::ostringstream out, err;
  Error ran = run(exec.Run(root(), step("t", {"show-env"}), out, err));
  EXPECT_FALSE(ran) << ran.message();
  EXPECT_EQ(out.str(), "unset kept\n") << "Run";

  const std::string file = progs.dir().file("started.env");
  progs.script("show-env-later", report + " > '" + file + ".tmp'\n/bin/mv '" + file + ".tmp' '" + file + "'");
  std::vector<std::string> later = {"show-env-later"};
  // Start doesn't wait for the program to end, so its report goes to a file that is polled, where
  // Output and Run hand the text back.
  Error started = run(exec.Start(root(), later));
  ASSERT_FALSE(started) << started.message();
  EXPECT_EQ(wait_for_file(file), "unset kept\n") << "Start";
}

// A step such as "curl ... | sh": the shell's pipeline and what its parts
// start do the work, and must stop with the step.
TEST_F(SystemExecutorTest, RunStopsEveryProcessOfTheStepWhenItsContextEnds) {
  const std::string pidFile = progs.dir().file("deep.pid");
  // The sleep is started by fetch, which is itself started by the pipeline's shell. It is thus no
  // direct child of this process, and killing only the direct child would leave it running.
  progs.script("fetch", "/bin/sleep 300 &\necho $! > '" + pidFile + ".tmp'\n/bin/mv '" + pidFile + ".tmp' '" +
                            pidFile + "'\nwait");
  progs.script("pipeline", "'" + progs.bin() + "/fetch' | /bin/cat");

  // The context ends once the deepest process runs.
  Context ctx = root();
  // Shared ownership, because the detached coroutine belongs to the loop, which lives longer than
  // this function's locals. The -1 stays if the worker never starts.
  auto deepest = std::make_shared<int>(-1);
  auto deepestGroup = std::make_shared<long>(-1);
  asio::co_spawn(io, [ctx, pidFile, deepest, deepestGroup]() -> asio::awaitable<void> {
    // Polls for the pid file, and notes the worker's process group before cancelling, since the
    // process may be gone afterwards. If the context ends some other way, the loop stops too.
    while (!ctx.done()) {
      std::ifstream f(pidFile);
      int pid = 0;
      if (f >> pid && pid > 0) {
        *deepest = pid;
        *deepestGroup = harlune::test::process_state(pid).value_or(harlune::test::ProcessState{}).pgrp;
        break;
      }
      // Sleeping through the context gives the thread back to the loop, which Run needs to make
      // progress; a blocking sleep would hold up both.
      co_await ctx.child().sleep(5ms);
    }
    ctx.cancel();
  }, asio::detached);

  std::ostringstream out, err;
  Error ran = run(exec.Run(ctx, step("t", {"pipeline"}), out, err));
  EXPECT_TRUE(is_canceled(ran)) << ran.message();
  ASSERT_GT(*deepest, 0) << "the step never started its worker";
  struct Cleanup {
    int pid;
    ~Cleanup() { ::kill(pid, SIGKILL); }
  } cleanup{*deepest};
  // The step stays in the agent's process group, the terminal's foreground
  // one: Ctrl-C reaches it from the terminal, and it may read a password.
  EXPECT_EQ(*deepestGroup, ::getpgrp());

  // Gone, or a zombie waiting for whoever adopted it.
  bool stopped = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !stopped && std::chrono::steady_clock::now() < until;) {
    // The worker can't be waited for, as it isn't our child, so its state is polled. A kill takes
    // effect a moment after it is sent, which is why one look wouldn't do.
    auto st = harlune::test::process_state(*deepest);
    stopped = !st || st->state == 'Z';
    if (!stopped) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(stopped) << "the step's worker still runs";
  EXPECT_TRUE(harlune::test::wait_no_children(io)) << "the step was not reaped";
}

}  // namespace
}  // namespace harlune::install
