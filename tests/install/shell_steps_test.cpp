// The shell lines of the install steps, run by a real /bin/sh against fake
// curl and unzip programs: what the shell does with them is what matters,
// not only how they read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include <boost/asio/io_context.hpp>

#include "base/child_process.hpp"
#include "base/text.hpp"
#include "install/runners.hpp"
#include "support/async_test.hpp"
#include "support/fake_programs.hpp"

namespace harlune::install {
namespace {

using namespace std::chrono_literals;
using harlune::test::FakePrograms;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

class ShellSteps : public ::testing::Test {
 protected:
  ShellSteps() { progs.dir().write("work/tmp/.keep", ""); }

  struct Ran {
    Error status;
    std::string out, err;
  };

  // Runs the step's Argv ("sh", "-c", script) with the fake programs first
  // on the search path, TMPDIR in the work directory and the work directory
  // as the current one.
  Ran run(const Step& s) {
    EXPECT_EQ(s.Argv.size(), 3u);
    EXPECT_EQ(s.Argv.at(0), "sh");
    const std::string setup = "PATH=" + text::shell_quote(progs.bin() + ":/usr/bin:/bin") + "; export PATH; TMPDIR=" +
                              text::shell_quote(work("tmp")) + "; export TMPDIR; cd " + text::shell_quote(work()) +
                              " || exit 99\n";
    proc::Streams streams;
    streams.out = proc::Stdio::Pipe;
    streams.err = proc::Stdio::Pipe;
    auto child = proc::spawn(io.get_executor(), "/bin/sh", {"-c", setup + s.Argv.at(2)}, streams);
    EXPECT_TRUE(child) << child.error().message();
    Ran ran;
    if (!child) return ran;
    auto status = harlune::test::run_async(
        io, child->wait(Context::root(io.get_executor()), [&](std::string_view p) { ran.out.append(p); },
                        [&](std::string_view p) { ran.err.append(p); }),
        30s);
    EXPECT_TRUE(status) << "the step did not end";
    if (status) ran.status = *status;
    return ran;
  }

  std::string work(std::string_view name = "") const {
    return progs.dir().file("work") + (name.empty() ? "" : "/" + std::string(name));
  }

  asio::io_context io;
  FakePrograms progs;
};

Step linuxScriptStep() {
  Env env;
  env.HostOS = "linux";
  env.LookPath = [](std::string_view name) { return name == "curl"; };
  auto steps = ollamaSteps(env, Method::Script, "");
  EXPECT_TRUE(steps);
  return steps ? steps->at(0) : Step{};
}

TEST_F(ShellSteps, TheLinuxInstallRunsTheScriptOnlyWhenItArrivedWhole) {
  struct Case {
    const char* name;
    std::string curl;    // the fake curl's body
    int status;          // of the step; 0: success
    bool ran;            // the downloaded script ran
    const char* said;    // expected in the step's error output
  } cases[] = {
      {"no name resolution", "echo 'curl: (6) Could not resolve host: ollama.com' >&2\nexit 6", 6, false,
       "curl: (6) Could not resolve host: ollama.com"},
      // A transfer cut off after the first line: a shell fed from the pipe
      // would already have run it.
      {"cut off", "printf 'touch ran\\necho half'\necho 'curl: (18) transfer closed' >&2\nexit 18", 18, false,
       "curl: (18) transfer closed"},
      {"whole", FakePrograms::prints("echo installing\ntouch ran\n"), 0, true, ""},
      {"script fails", FakePrograms::prints("touch ran\nexit 3\n"), 3, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(work("ran").c_str());
    progs.script("curl", c.curl);
    Ran ran = run(linuxScriptStep());
    if (c.status == 0) {
      EXPECT_FALSE(ran.status) << ran.status.message();
      EXPECT_EQ(ran.out, "installing\n");
    } else {
      ASSERT_TRUE(ran.status);
      ASSERT_NE(ran.status.as<proc::ExitKind>(), nullptr) << ran.status.message();
      EXPECT_EQ(ran.status.as<proc::ExitKind>()->status, c.status);
    }
    EXPECT_EQ(exists(work("ran")), c.ran);
    EXPECT_NE(ran.err.find(c.said), std::string::npos) << ran.err;
    EXPECT_EQ(progs.dir().list("work/tmp"), (std::vector<std::string>{".keep"})) << "no file is left behind";
  }
}

TEST_F(ShellSteps, TheMacOSUnpackTakesTheHomeDirectoryLiterally) {
  progs.script("unzip", "printf '%s\\n' \"$@\" > unzip.args");
  Env env;
  env.HostOS = "darwin";
  env.Home = work("a\"b $(touch injected) `touch injected2` it's $HOME");
  env.LookPath = [](std::string_view name) { return name == "curl" || name == "unzip"; };
  auto steps = ollamaSteps(env, Method::Script, "");
  ASSERT_TRUE(steps) << steps.error().message();

  Ran ran = run(steps->at(1));
  EXPECT_FALSE(ran.status) << ran.status.message() << ran.err;
  const std::string apps = env.Home + "/Applications";
  EXPECT_TRUE(exists(apps)) << apps;
  EXPECT_EQ(progs.dir().read("work/unzip.args"), "-oq\n" + work("tmp") + "/Ollama-darwin.zip\n-d\n" + apps + "\n");
  EXPECT_FALSE(exists(work("injected")));
  EXPECT_FALSE(exists(work("injected2")));
}

}  // namespace
}  // namespace harlune::install
