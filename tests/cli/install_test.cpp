// End-to-end: `harlune install` as a user runs it, against fake programs on
// its search path and a fake Ollama on loopback. Nothing here runs a real
// install script, docker, brew or ollama: the search path holds only the
// fakes (and sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "install/runners.hpp"
#include "support/fake_ollama.hpp"
#include "support/fake_programs.hpp"
#include "support/pty_session.hpp"
#include "support/run_binary.hpp"

namespace harlune::cli {
namespace {

using namespace std::chrono_literals;
using test::FakeOllama;
using test::RunResult;
using test::wait_for_pid;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// These tests run the real binary's install command and compare its exit code, its output and its
// effects on fake programs and a fake Ollama. A marker file ties the fakes together: a script
// creates it, and from then on the server's health check answers 200 instead of 503, which ends
// the installer's wait. Runs without a terminal go through harlune(), while prompts, the progress
// bar and Ctrl-C need a PtySession. Process IDs written by the scripts let a test check what is
// still running after the installer has ended.
const std::string kDigest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// True once process `pid` is gone (or only a zombie waiting for its parent).
bool gone(int pid, std::chrono::milliseconds limit = 10s) {
  // A process doesn't vanish the moment it is signalled, so this looks again every 5 ms until the
  // limit. The steady clock keeps changes of the system time out of the wait.
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    auto st = test::process_state(pid);
    if (!st || st->state == 'Z') return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class Install : public ::testing::Test {
 protected:
  Install() {
    // The fakes and sh are all the installer can find.
    ::symlink("/bin/sh", progs.file_in_bin("sh").c_str());
    // A configuration the install command never reads.
    progs.dir().write("cfg/config.json", "{broken");
    // The marker is looked up on each health request, so the answer turns from 503 to 200 as soon
    // as a script creates the file.
    ollama.set_health([this] { return exists(marker()) ? 200 : 503; });
    // The layer goes through 0, 1024 and 2048 of 2048 bytes, which the tests below expect to see
    // as 0%, 50% and 100%.
    ollama.set_pull({FakeOllama::status_line("pulling manifest"), FakeOllama::layer_line(kDigest, 2048, 0),
                     FakeOllama::layer_line(kDigest, 2048, 1024), FakeOllama::layer_line(kDigest, 2048, 2048),
                     FakeOllama::status_line("success")});
  }

  // The server comes up once this file exists.
  std::string marker() const { return progs.dir().file("server-up"); }

  // A fake curl whose "install script" says so and brings the server up.
  void fake_curl() {
    // The quoting has two levels. The fake curl only prints a line of shell, and the installer's
    // pipe to sh runs that line, which prints "ran-install-script" and creates the marker. Running
    // curl alone therefore brings no server up.
    progs.script("curl", "echo \"echo ran-install-script; : > '" + marker() + "'\"");
  }

  std::vector<std::string> env() const {
    // PATH names just the directory of fakes and OLLAMA_HOST points at the fake server. The
    // configuration directory holds the broken file written above, so a command that did read it
    // would trip over it.
    return {"HOME=" + progs.dir().file("home"), "PATH=" + progs.bin(), "OLLAMA_HOST=" + ollama.base_url(),
            "HARLUNE_CONFIG_DIR=" + progs.dir().file("cfg"), "TERM=dumb"};
  }

  RunResult harlune(std::vector<std::string> args) {
    args.insert(args.begin(), "install");
    RunResult r = test::run_binary(HARLUNE_BINARY, args, {.env = env(), .cwd = progs.dir().path()});
    // EXPECT is used because an ASSERT can't stand in a function that returns a value; the result
    // goes back to the test even after a failure here.
    EXPECT_EQ(r.spawnError, "");
    EXPECT_FALSE(r.timedOut) << ::testing::PrintToString(args);
    return r;
  }

  // An Ollama installed in the usual places (or as a systemd service) would
  // change the plans here.
  bool ollamaOnThisMachine() const {
    // These are absolute paths, so the narrow PATH of the tests doesn't hide them.
    return exists("/usr/local/bin/ollama") || exists("/usr/bin/ollama") ||
           install::OllamaSystemdUnit([](const std::string& path) { return exists(path); });
  }

  struct Programs : test::FakePrograms {
    std::string file_in_bin(std::string_view name) const { return bin() + "/" + std::string(name); }
  } progs;
  // Declared after `progs` and so destroyed before it, because the health callback uses `progs` to
  // find the marker.
  FakeOllama ollama;
};

TEST_F(Install, DryRunShowsThePlanAndChangesNothing) {
  if (ollamaOnThisMachine()) GTEST_SKIP() << "an Ollama is installed on this machine";
  fake_curl();
  RunResult r = harlune({"--dry-run", "--model", "tiny:1b"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The comparison stops at "Machine  " since the rest of that line differs from host to host.
  EXPECT_THAT(r.out, StartsWith("Runner   Ollama - https://ollama.com\nStatus   not installed\nMethod   script\nMachine  "));
  EXPECT_THAT(r.out, HasSubstr("\nModel    tiny:1b (download size unknown; set with --model)\n\nSteps:\n"
                               "  1. Install Ollama with the official install script (creates a systemd service)\n"
                               "       $ script=$(curl -fsSL https://ollama.com/install.sh) && printf '%s\\n' "
                               "\"$script\" | sh\n"));
  EXPECT_THAT(r.out, HasSubstr("       downloads from https://ollama.com/install.sh\n"));
  EXPECT_THAT(r.out, EndsWith("(same as `ollama pull tiny:1b`)\n\n(dry run: nothing was executed)\n"));
  // The plan names curl and the pull, but neither may have happened: the fake curl has no runs and
  // the server got no pull request.
  EXPECT_EQ(progs.runs("curl"), 0);
  EXPECT_TRUE(ollama.pulls().empty());
}

TEST_F(Install, RejectsMoreThanOneWordAndTheGlobalFlags) {
  // The flag between the two words doesn't separate them: both are collected and listed in the
  // order given.
  RunResult two = harlune({"glm", "--yes", "qwen"});
  EXPECT_EQ(two.exitCode, 2);
  EXPECT_EQ(two.err, "error: expected at most one runner or model family, got: [glm qwen]\n");
  EXPECT_EQ(two.out, "");

  // A flag this command doesn't know ends with code 2 and the usage text after the message. Asking
  // for help prints usage to standard error as well, but with code 0.
  RunResult json = harlune({"--json"});
  EXPECT_EQ(json.exitCode, 2);
  EXPECT_THAT(json.err, StartsWith("flag provided but not defined: -json\nharlune - expose your local AI models"));

  RunResult help = harlune({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.err, StartsWith("harlune - expose your local AI models"));
}

TEST_F(Install, WithoutATerminalListsTheChoicesOrAsksForYes) {
  RunResult none = harlune({});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_THAT(none.err, StartsWith("No runner given. Pick one:\nRunners:\n  ollama     easiest option"));
  EXPECT_EQ(none.out, "");

  // The skip comes only here because the list of choices above doesn't depend on what is
  // installed.
  if (ollamaOnThisMachine()) GTEST_SKIP() << "an Ollama is installed on this machine";
  fake_curl();
  RunResult noYes = harlune({"ollama", "--model", "tiny:1b"});
  // Code 1, not 2: the command line was fine, but nobody can confirm the steps. The plan itself
  // has gone to standard output, hence "the steps above".
  EXPECT_EQ(noYes.exitCode, 1);
  EXPECT_EQ(noYes.err, "error: not an interactive terminal; re-run with --yes to run the steps above\n");
  EXPECT_EQ(progs.runs("curl"), 0);

  // Even on a machine with Homebrew this fails, as brew isn't among the fakes on PATH.
  RunResult noMethod = harlune({"ollama", "--method", "brew", "--yes"});
  EXPECT_EQ(noMethod.exitCode, 1);
  EXPECT_EQ(noMethod.err, "error: Homebrew was not found (https://brew.sh)\n");
}

TEST_F(Install, InstallsWaitsAndDownloadsWithYes) {
  if (ollamaOnThisMachine()) GTEST_SKIP() << "an Ollama is installed on this machine";
  fake_curl();
  // Words and flags in any order.
  RunResult r = harlune({"--yes", "glm", "--model=tiny:1b"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The step's own output reaches the user between its header and the wait.
  EXPECT_THAT(r.out, HasSubstr("\n[1/1] Install Ollama with the official install script (creates a systemd service)\n"
                               "$ script=$(curl -fsSL https://ollama.com/install.sh) && printf '%s\\n' \"$script\" | sh\n"
                               "ran-install-script\n\nWaiting for Ollama at " +
                               ollama.base_url() + " ...\nDownloading tiny:1b ...\n  pulling manifest\n"
                               "  pulling 0123456789ab   0%  0 B / 2.0 KB\n"));
  // The word glm names a family, but --model wins, so tiny:1b is the model that is downloaded and
  // reported.
  EXPECT_THAT(r.out, EndsWith("Model tiny:1b downloaded.\n\nDone. tiny:1b is ready on " + ollama.base_url() +
                              ".\nRun `harlune` to share it (the tunnel will pick it up).\n"));
  EXPECT_EQ(progs.runs("curl"), 1);
  // Exactly one request is expected, compared as raw text, so a change in the order of its fields
  // would fail as well.
  EXPECT_EQ(ollama.pulls(), (std::vector<std::string>{R"({"model":"tiny:1b","stream":true})"}));
}

TEST_F(Install, LeavesTheStartedServerRunning) {
  if (ollamaOnThisMachine()) GTEST_SKIP() << "an Ollama is installed on this machine";
  // Installed but stopped: the plan starts "ollama serve" in the background.
  const std::string pidFile = progs.dir().file("server.pid");
  // The shell writes its own process ID and then execs sleep, which keeps that ID, so the file
  // names the running "server". The ID is written before the marker, so it is there once the
  // health check succeeds. The full path to sleep is needed because PATH doesn't contain it.
  progs.script("ollama", "echo $$ > '" + pidFile + "'\n: > '" + marker() + "'\nexec /bin/sleep 60");
  RunResult r = harlune({"-y", "--model", "tiny:1b"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Status   installed, not running\n"));
  EXPECT_THAT(r.out, HasSubstr("\n[1/1] Start the Ollama server in the background\n$ ollama serve\n"));
  const int pid = wait_for_pid(pidFile);
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only checks that the process exists; harlune() has already
  // returned by now.
  EXPECT_EQ(::kill(pid, 0), 0) << "the server outlives the installer";
  // A process whose group ID equals its own ID leads its group, so a Ctrl-C sent to the
  // installer's group doesn't reach it.
  EXPECT_EQ(::getpgid(pid), pid) << "in a process group of its own";
  ::kill(pid, SIGKILL);
}

TEST_F(Install, PicksConfirmsAndDrawsTheBarOnATerminal) {
  if (ollamaOnThisMachine()) GTEST_SKIP() << "an Ollama is installed on this machine";
  fake_curl();
  test::PtySession term(HARLUNE_BINARY, {"install"}, env());
  ASSERT_EQ(term.error(), "");
  // The terminal turns each "\n" into "\r\n", so the expected screen text has both characters.
  ASSERT_TRUE(term.wait_for("What do you want to install?\r\n  1) ollama    easiest option")) << term.screen();
  ASSERT_TRUE(term.wait_for("Choice [1]: ")) << term.screen();
  term.type("1\n");
  ASSERT_TRUE(term.wait_for("Run these steps? [y/N] ")) << term.screen();
  term.type("yes\n");
  // No --model is given here, so the test leaves the name open both here and after "Done. ".
  ASSERT_TRUE(term.wait_for("Downloading ")) << term.screen();
  EXPECT_EQ(term.wait_exit(), 0) << term.screen();
  const std::string& screen = term.screen();
  EXPECT_THAT(screen, HasSubstr("ran-install-script\r\n"));
  // The bar has 20 cells, so 1024 of 2048 bytes fills 10 of them. Each state starts with "\r" and
  // draws over the last one; a line end follows only at 100%. The layer is named by the first 12
  // hex digits of its digest.
  EXPECT_THAT(screen, HasSubstr("  pulling manifest\r\n"
                                "\r  pulling 0123456789ab  [--------------------]   0%  0 B / 2.0 KB   "
                                "\r  pulling 0123456789ab  [##########----------]  50%  1.0 KB / 2.0 KB   "
                                "\r  pulling 0123456789ab  [####################] 100%  2.0 KB / 2.0 KB   \r\n"
                                "  success\r\n"));
  EXPECT_THAT(screen, HasSubstr("\r\nDone. "));
}

TEST_F(Install, DeclinedAtTheTerminalChangesNothing) {
  if (ollamaOnThisMachine()) GTEST_SKIP() << "an Ollama is installed on this machine";
  fake_curl();
  test::PtySession term(HARLUNE_BINARY, {"install", "ollama"}, env());
  ASSERT_TRUE(term.wait_for("Run these steps? [y/N] ")) << term.screen();
  // "ye" is not taken as a yes, although "yes" is accepted in the test above. The hint tests'
  // offer, by contrast, goes by the first letter.
  term.type("ye\n");
  EXPECT_EQ(term.wait_exit(), 1) << term.screen();
  EXPECT_THAT(term.screen(), EndsWith("Cancelled. Nothing was changed.\r\n"));
  EXPECT_EQ(progs.runs("curl"), 0);
}

TEST_F(Install, CtrlCEndsTheRunAndItsStepsButNotTheServer) {
  if (ollamaOnThisMachine()) GTEST_SKIP() << "an Ollama is installed on this machine";
  // A step that hangs: the interrupt must end it and the installer.
  const std::string stepPid = progs.dir().file("step.pid");
  // The escaped dollar signs survive the fake curl's own shell, so the sh that runs the printed
  // script fills in its own process ID. The exec then keeps that ID for sleep, which makes the
  // file name the hanging step.
  progs.script("curl", "echo \"echo \\$\\$ > '" + stepPid + "'; echo step-started; exec /bin/sleep 60\"");
  test::PtySession term(HARLUNE_BINARY, {"install", "--yes", "--model", "tiny:1b"}, env());
  // The script prints this after writing its ID, so the interrupt can't come before the step is
  // really running.
  ASSERT_TRUE(term.wait_for("step-started")) << term.screen();
  const int step = wait_for_pid(stepPid);
  ASSERT_GT(step, 0);
  term.interrupt();
  // 130 is the shell convention for an end by SIGINT: 128 plus signal number 2.
  EXPECT_EQ(term.wait_exit(), 130) << term.screen();
  EXPECT_THAT(term.screen(), EndsWith("\r\nCancelled.\r\n"));
  EXPECT_TRUE(gone(step)) << "the step's program is still running";
}

TEST_F(Install, CtrlCDuringTheWaitLeavesOnlyTheDetachedServer) {
  const std::string serverPid = progs.dir().file("server.pid");
  // The server starts but never answers.
  progs.script("ollama", "echo $$ > '" + serverPid + "'\nexec /bin/sleep 60");
  // This fake never creates the marker, so the health check stays at 503 and the installer is
  // still waiting when the interrupt comes.
  test::PtySession term(HARLUNE_BINARY, {"install", "--yes", "--model", "tiny:1b"}, env());
  ASSERT_TRUE(term.wait_for("Waiting for Ollama at ")) << term.screen();
  const int server = wait_for_pid(serverPid);
  ASSERT_GT(server, 0);
  term.interrupt();
  EXPECT_EQ(term.wait_exit(), 130) << term.screen();
  EXPECT_THAT(term.screen(), EndsWith("\r\nCancelled.\r\n"));
  // Unlike the hanging step in the test above, the server must still exist after the installer has
  // ended.
  EXPECT_EQ(::kill(server, 0), 0) << "the detached server did not survive the interrupt";
  ::kill(server, SIGKILL);
}

}  // namespace
}  // namespace harlune::cli
