/*
 * Checks how the installer plans its work: a described machine, a runner and a method become
 * either ordered steps or an error text. Many tests build an Env by hand with makeEnv, pass it to
 * a runner's Steps or to BuildPlan, and compare what stepsText renders, so the planned commands
 * are never run. The InstallerEnv tests cover the stage before that, in which an Installer fills
 * an Env through a fake executor and a replaceable path check. Messages and command lines are
 * largely compared word for word, so a change of wording or argument order in the planner has to
 * be made here too.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fake_executor.hpp"
#include "install/catalogue.hpp"
#include "install/installer.hpp"
#include "install/plan.hpp"
#include "install/runners.hpp"
#include "support/async_test.hpp"
#include "support/temp_dir.hpp"

namespace harlune::install {
namespace {

// Describes a machine by its system, the tools on its path and whether the user is root. Home
// follows the system's usual layout. The other Env fields keep their defaults, so a test that
// needs a GPU, containers or a systemd service has to set them itself.
Env makeEnv(std::string os, std::set<std::string> tools, bool root = false) {
  Env e;
  e.HostOS = std::move(os);
  e.Home = "/home/ann";
  if (e.HostOS == "darwin") e.Home = "/Users/ann";
  if (e.HostOS == "windows") e.Home = "C:\\Users\\ann";
  e.Root = root;
  // The set is captured by copy because the function outlives the parameter; a reference would
  // dangle as soon as makeEnv returns.
  e.LookPath = [tools](std::string_view name) { return tools.contains(std::string(name)); };
  return e;
}

// Relies on the order of Runners(): Ollama first, llama.cpp second. The list must also outlive the
// call, since references into it are kept and one test compares addresses.
const Runner& ollama() { return Runners()[0]; }
const Runner& llamacpp() { return Runners()[1]; }

// Renders steps the way the expected texts are written: a number counted from 1, the title, the
// command after a dollar sign, then one indented line for each flag or download that applies. A
// plain step gives just two lines, which is how the tests notice a flag that should not be there.
std::string stepsText(const std::vector<Step>& steps) {
  std::string out;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    out += std::to_string(i + 1) + ". " + s.Title + "\n   $ " + s.Text() + "\n";
    if (s.Sudo) out += "   (sudo)\n";
    if (s.Detached) out += "   (detached)\n";
    for (const auto& url : s.URLs) out += "   downloads from " + url + "\n";
  }
  return out;
}

// Surrounding white space and letter case are ignored, and text that is blank after trimming means
// Auto. "  Docker " therefore parses as Docker.
TEST(ParseMethod, AcceptsTheFiveMethodsInAnyCase) {
  struct Case {
    const char* text;
    Method want;
  } cases[] = {{"", Method::Auto},          {"auto", Method::Auto},     {"  Docker ", Method::Docker},
               {"SCRIPT", Method::Script},  {"brew", Method::Brew},     {"\tWinGet\n", Method::Winget},
               {"   ", Method::Auto}};
  for (const Case& c : cases) {
    auto got = ParseMethod(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Spaces inside a word are not removed, so "dock er" is refused.
  for (const char* bad : {"apt", " Snap ", "docker-compose", "dock er"}) {
    auto got = ParseMethod(bad);
    ASSERT_FALSE(got) << bad;
    // The message quotes the text as it was typed, not the trimmed and lowered form: " Snap "
    // keeps both its spaces and its capital.
    EXPECT_EQ(got.error().message(), "unknown --method \"" + std::string(bad) +
                                         "\" (use auto, script, brew, winget or docker)");
  }
}

// An argument that needs quoting is wrapped in single quotes as a whole. A single quote cannot
// appear inside such quotes, so it closes them, adds an escaped quote and opens them again: it's
// becomes 'it'\''s'. An empty argument is written as '' because it would otherwise vanish from the
// line, while an empty list gives an empty string.
TEST(QuoteArgv, QuotesOnlyWhatAShellWouldReadDifferently) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"sh", "-c", "curl -fsSL x | sh"}, "sh -c 'curl -fsSL x | sh'"},
      {{"echo", "it's"}, "echo 'it'\\''s'"},
      {{"echo", ""}, "echo ''"},
      {{"", "x"}, "'' x"},
      {{"a\\b", "`date`", "--gpus=all"}, "a\\b `date` --gpus=all"},
      {{"tab\there"}, "'tab\there'"},
      {{"$HOME", "a&b", "a|b", "<in", "out>", "a;b", "*", "?", "(x)", "\"q\""},
       "'$HOME' 'a&b' 'a|b' '<in' 'out>' 'a;b' '*' '?' '(x)' '\"q\"'"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteArgv(c.args), c.want);
}

// Text() falls back to the quoted arguments while Display is empty, as step() leaves it. A step
// from sh() shows the bare script instead, although what runs is sh -c with that script as its
// third argument.
TEST(Steps, ShowTheirDisplayOrTheQuotedArguments) {
  Step plain = step("t", {"docker", "run", "a b"});
  EXPECT_EQ(plain.Text(), "docker run 'a b'");
  EXPECT_EQ(plain.Display, "");
  Step script = sh("t", "echo hi | cat");
  EXPECT_EQ(script.Argv, (std::vector<std::string>{"sh", "-c", "echo hi | cat"}));
  EXPECT_EQ(script.Text(), "echo hi | cat");
  // New steps start with no flags and no downloads, so the planner has to mark each step that
  // needs them.
  EXPECT_FALSE(script.Sudo || script.Detached || !script.URLs.empty());
}

TEST(OllamaBase, ReadsOllamaHostOfAnyShape) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"", "http://127.0.0.1:11434"},
      {"   ", "http://127.0.0.1:11434"},
      {"0.0.0.0", "http://127.0.0.1:11434"},
      {"0.0.0.0:11434", "http://127.0.0.1:11434"},
      {":9000", "http://127.0.0.1:9000"},
      {"::1", "http://[::1]:11434"},
      {"::", "http://127.0.0.1:11434"},
      {"[::]:8000", "http://127.0.0.1:8000"},
      {"[::1]:8000", "http://[::1]:8000"},
      {"[::1]", "http://[::1]:11434"},
      {"[fe80::1", "http://[fe80::1]:11434"},
      {"localhost", "http://localhost:11434"},
      {" box.lan:1234 \n", "http://box.lan:1234"},
      {"https://127.0.0.1:443/", "https://127.0.0.1:443"},
      {"http://box//", "http://box:11434"},
      {"HTTP://Box:80", "HTTP://Box:80"},
      {"http://", "http://127.0.0.1:11434"},
      {"://box:5", "http://box:5"},
      {"box:", "http://box:11434"},
      {"[", "http://127.0.0.1:11434"},
      // Garbage leaves no usable address: the default.
      {"]]:x", "http://127.0.0.1:11434"},
      {"a:b:c", "http://127.0.0.1:11434"},
      {"[::1]x:1", "http://127.0.0.1:11434"},
      {"two words", "http://127.0.0.1:11434"},
      // An escaped host that decodes to no host name ("a#b").
      {"a%23b:11434", "http://127.0.0.1:11434"},
      // A port that is not a number.
      {"box:8x", "http://127.0.0.1:11434"},
      {"0.00.0.1tp:.0.01", "http://127.0.0.1:11434"},
      // A host the URL parser reads as an address followed by a path.
      {"0.1.0.0h", "http://127.0.0.1:11434"},
      {"box:99999999999999999999", "http://box:99999999999999999999"},
  };
  // The quotes in the failure text make blank values and stray spaces visible.
  for (const Case& c : cases) EXPECT_EQ(OllamaBase(c.value), c.want) << '"' << c.value << '"';
}

// Each system has its own order, with Docker as the last resort. Linux takes the script if curl is
// there; macOS tries Homebrew, then the download, which needs both curl and unzip; Windows tries
// winget, then PowerShell. Another system such as freebsd has Docker alone. On Linux, brew is not
// picked automatically even when it is the tool at hand.
TEST(AutoMethod, FollowsEachSystemsPreferenceThenDocker) {
  struct Case {
    const char* os;
    std::set<std::string> tools;
    const char* want;  // a method name, or the error text
  } cases[] = {
      {"linux", {"curl", "docker"}, "script"},
      {"linux", {"docker"}, "docker"},
      {"linux", {"brew", "winget"}, "error"},
      {"darwin", {"brew", "curl", "unzip"}, "brew"},
      {"darwin", {"curl", "unzip", "docker"}, "script"},
      {"darwin", {"curl", "docker"}, "docker"},
      {"darwin", {"curl"}, "error"},
      {"windows", {"winget", "powershell"}, "winget"},
      {"windows", {"powershell", "docker"}, "script"},
      {"windows", {"docker", "curl"}, "docker"},
      {"freebsd", {"curl", "docker"}, "docker"},
      {"freebsd", {"curl"}, "error"},
  };
  for (const Case& c : cases) {
    auto got = ollamaAutoMethod(makeEnv(c.os, c.tools));
    // Folds success and failure into one string so that a single column of the table can hold
    // either outcome.
    std::string name = got ? std::string(MethodName(*got)) : "error";
    EXPECT_EQ(name, c.want) << c.os;
    if (!got) {
      EXPECT_EQ(got.error().message(), "cannot pick an install method automatically on " + std::string(c.os) +
                                           ": install Docker (https://docs.docker.com/get-started/get-docker/) or "
                                           "download Ollama from https://ollama.com/download, then re-run");
    }
  }
  // For llama.cpp the automatic choice is Docker or an error: curl alone, which is enough for
  // Ollama on Linux, does not help here.
  EXPECT_EQ(llamacppAuto(makeEnv("darwin", {"docker"})).value(), Method::Docker);
  EXPECT_EQ(llamacppAuto(makeEnv("linux", {"curl"})).error().message(),
            "llama.cpp is installed through Docker here, and Docker was not found "
            "(https://docs.docker.com/get-started/get-docker/)");
}

// Calls Steps directly, without BuildPlan. Steps does not resolve Auto, so passing it is an error
// for Ollama; a caller has to replace Auto with a real method first, as BuildPlan does.
TEST(InstallSteps, NameWhatIsMissing) {
  struct Case {
    // A reference, so the table points at the entries of Runners() and copies none of them.
    const Runner& runner;
    const char* os;
    std::set<std::string> tools;
    Method method;
    const char* want;
  } cases[] = {
      {ollama(), "darwin", {"curl"}, Method::Brew, "Homebrew was not found (https://brew.sh)"},
      {ollama(), "windows", {"powershell"}, Method::Winget, "winget is only available on Windows"},
      {ollama(), "linux", {"winget"}, Method::Winget, "winget is only available on Windows"},
      {ollama(), "linux", {"docker"}, Method::Script, "the install script needs curl (or use --method docker)"},
      {ollama(), "darwin", {"curl", "brew"}, Method::Script,
       "the macOS download needs curl and unzip (or use --method brew|docker)"},
      {ollama(), "windows", {"winget"}, Method::Script,
       "the install script needs PowerShell (or use --method winget|docker)"},
      {ollama(), "freebsd", {"curl"}, Method::Script, "no official install script for freebsd (use --method docker)"},
      {ollama(), "linux", {"curl"}, Method::Docker,
       "Docker was not found (https://docs.docker.com/get-started/get-docker/)"},
      {ollama(), "linux", {"curl"}, Method::Auto, "method \"auto\" is not supported for ollama"},
      {llamacpp(), "linux", {"docker"}, Method::Script, "llama.cpp supports only --method docker"},
      {llamacpp(), "linux", {"curl"}, Method::Docker,
       "Docker was not found (https://docs.docker.com/get-started/get-docker/)"},
  };
  for (const Case& c : cases) {
    auto got = c.runner.Steps(makeEnv(c.os, c.tools), c.method, "m");
    // Stops the test here if steps came back, because there would be no error to read on the next
    // line.
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// The same machine is planned twice and differs only in the root flag. The Sudo mark tells an
// ordinary user that administrator rights will be needed; root has them already.
TEST(InstallSteps, TheLinuxScriptAsksForSudoOnlyForOrdinaryUsers) {
  auto user = ollamaSteps(makeEnv("linux", {"curl"}, false), Method::Script, "");
  auto root = ollamaSteps(makeEnv("linux", {"curl"}, true), Method::Script, "");
  ASSERT_TRUE(user && root);
  EXPECT_TRUE(user->at(0).Sudo);
  EXPECT_FALSE(root->at(0).Sudo);
  // The script is fetched completely into a variable before a shell sees it. In a direct pipe from
  // curl to sh, a broken download could run half a script, and the exit status would be that of
  // sh. Here && stops the command when curl fails.
  EXPECT_EQ(user->at(0).Argv,
            (std::vector<std::string>{
                "sh", "-c", "script=$(curl -fsSL https://ollama.com/install.sh) && printf '%s\\n' \"$script\" | sh"}));
}

// The unpack step is a shell script with the home directory pasted in, so that path has to be
// quoted for the shell, whatever characters it holds.
TEST(InstallSteps, TheMacOSStepsQuoteTheHomeDirectoryAndNeedOne) {
  Env env = makeEnv("darwin", {"curl", "unzip"});
  // Holds a double quote, a command substitution, backticks and a single quote. Double quotes
  // around the path would not be enough, since the shell still expands the substitutions inside
  // them.
  env.Home = "/Users/a\"b $(touch x) `id` it's";
  auto steps = ollamaSteps(env, Method::Script, "");
  ASSERT_TRUE(steps) << steps.error().message();
  const std::string apps = "'/Users/a\"b $(touch x) `id` it'\\''s/Applications'";
  // This path stays in double quotes on purpose: the shell has to expand TMPDIR, or use /tmp when
  // it is unset or empty.
  const std::string zip = "\"${TMPDIR:-/tmp}/Ollama-darwin.zip\"";
  // Element 2 is the script, after sh and -c. Its parts are joined by &&, so the archive is
  // deleted only after it was unpacked successfully.
  EXPECT_EQ(steps->at(1).Argv.at(2),
            "mkdir -p " + apps + " && unzip -oq " + zip + " -d " + apps + " && rm -f " + zip);
  // No shell reads this step, so the path goes in as a plain argument. Quotes added here would
  // become part of the file name.
  EXPECT_EQ(steps->at(2).Argv, (std::vector<std::string>{"open", "/Users/a\"b $(touch x) `id` it's/Applications/Ollama.app"}));

  // With an empty home the target would turn into /Applications at the root of the disk, so the
  // plan is refused instead.
  env.Home = "";
  // Auto meets the same refusal because this machine has curl and unzip but no brew, which makes
  // the automatic choice the script.
  for (Method method : {Method::Script, Method::Auto}) {
    auto refused = BuildPlan(env, ollama(), method, ModelChoice{}, false, false, "b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "the macOS download unpacks into ~/Applications, and HOME is not set (set it, or use --method "
              "brew|docker)");
  }
}

// Having apt-get is what triggers the advice to install curl, and sudo is left out of it for root.
// A method the user named is not swapped for another: the second row has Docker, yet asking for
// the script still fails. A machine with dnf gets the general message.
TEST(InstallSteps, PointDebianAndUbuntuWithoutCurlToApt) {
  struct Case {
    std::set<std::string> tools;
    bool root;
    Method method;
    std::string want;
  } cases[] = {
      {{"apt-get"}, false, Method::Script, "the install script needs curl: install it with `sudo apt install curl`, then re-run"},
      {{"apt-get", "docker"}, true, Method::Script, "the install script needs curl: install it with `apt install curl`, then re-run"},
      {{"apt-get"}, false, Method::Auto,
       "cannot pick an install method automatically on linux: curl is missing; install it with `sudo apt install "
       "curl`, then re-run"},
      {{"dnf"}, false, Method::Script, "the install script needs curl (or use --method docker)"},
  };
  for (const Case& c : cases) {
    auto plan = BuildPlan(makeEnv("linux", c.tools, c.root), ollama(), c.method, ModelChoice{}, false, false, "b");
    ASSERT_FALSE(plan) << c.want;
    EXPECT_EQ(plan.error().message(), c.want);
  }
  // With Docker at hand, "auto" still takes it.
  auto docker = BuildPlan(makeEnv("linux", {"apt-get", "docker"}), ollama(), Method::Auto, ModelChoice{}, false, false, "b");
  ASSERT_TRUE(docker);
  EXPECT_EQ(docker->Method, Method::Docker);
}

// Covers an Ollama that is installed but stopped. With a systemd unit the service is started, and
// sudo goes in front only if the user is not root and sudo is on the path. It is then part of the
// command itself, so no separate (sudo) mark is expected.
TEST(StartStep, StartsTheSystemdServiceWhereThereIsOne) {
  struct Case {
    bool service;
    bool root;
    std::set<std::string> tools;
    std::string want;
  } cases[] = {
      {true, false, {"sudo"}, "1. Start the Ollama service\n   $ sudo systemctl start ollama\n"},
      {true, true, {"sudo"}, "1. Start the Ollama service\n   $ systemctl start ollama\n"},
      {true, false, {}, "1. Start the Ollama service\n   $ systemctl start ollama\n"},
      {false, false, {"sudo"}, "1. Start the Ollama server in the background\n   $ ollama serve\n   (detached)\n"},
  };
  for (const Case& c : cases) {
    Env env = makeEnv("linux", c.tools, c.root);
    env.OllamaService = c.service;
    // The two flags before the base address say whether the runner is running and whether it is
    // installed: here stopped, but present.
    auto plan = BuildPlan(env, ollama(), Method::Auto, ModelChoice{}, false, true, "b");
    ASSERT_TRUE(plan);
    EXPECT_EQ(stepsText(plan->Steps), c.want);
  }
}

// Two things have to hold: /run/systemd/system exists, which shows that systemd is running this
// machine, and the unit lies in one of three directories. A unit file alone is not enough, as in a
// container image that has it but runs no systemd.
TEST(StartStep, FindsTheUnitOnlyWhereSystemdRuns) {
  struct Case {
    std::set<std::string> paths;
    bool want;
  } cases[] = {
      {{"/run/systemd/system", "/etc/systemd/system/ollama.service"}, true},
      {{"/run/systemd/system", "/lib/systemd/system/ollama.service"}, true},
      {{"/run/systemd/system", "/usr/lib/systemd/system/ollama.service"}, true},
      {{"/etc/systemd/system/ollama.service"}, false},
      {{"/run/systemd/system", "/etc/systemd/system/other.service"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OllamaSystemdUnit([&](const std::string& p) { return c.paths.contains(p); }), c.want);
  }
}

// A container that already has the runner's name is started again, because docker run refuses a
// name in use. The other runner's container does not count. GPU flags need an NVIDIA runtime and
// Linux or Windows, so macOS and freebsd rows drop them even with the runtime reported. For
// llama.cpp the GPU also changes the image tag to server-cuda.
TEST(DockerSteps, ReuseAnExistingContainerAndPassTheGPUThroughOnLinuxAndWindows) {
  struct Case {
    const Runner& runner;
    const char* os;
    bool nvidia;
    // The comparator has to be the one Env::Containers uses, since the set is assigned to that
    // field below.
    std::set<std::string, std::less<>> containers;
    std::string want;
  } cases[] = {
      {ollama(), "linux", true, {"ollama", "web"},
       "1. Start the existing ollama container\n   $ docker start ollama\n"},
      {ollama(), "linux", false, {"ollama"}, "1. Start the existing ollama container\n   $ docker start ollama\n"},
      {llamacpp(), "darwin", true, {"llama-server"},
       "1. Start the existing llama-server container\n   $ docker start llama-server\n"},
      {ollama(), "linux", true, {"llama-server"},
       "1. Run ollama in Docker (NVIDIA GPU passthrough)\n   $ docker run -d --name ollama --restart unless-stopped -v "
       "ollama:/root/.ollama -p 127.0.0.1:11434:11434 --gpus=all ollama/ollama\n"},
      {ollama(), "windows", true, {},
       "1. Run ollama in Docker (NVIDIA GPU passthrough)\n   $ docker run -d --name ollama --restart unless-stopped -v "
       "ollama:/root/.ollama -p 127.0.0.1:11434:11434 --gpus=all ollama/ollama\n"},
      {ollama(), "darwin", true, {},
       "1. Run ollama in Docker\n   $ docker run -d --name ollama --restart unless-stopped -v "
       "ollama:/root/.ollama -p 127.0.0.1:11434:11434 ollama/ollama\n"},
      {llamacpp(), "linux", true, {"ollama"},
       "1. Run llama-server in Docker (NVIDIA GPU passthrough)\n   $ docker run -d --name llama-server --restart "
       "unless-stopped -v llama-cache:/root/.cache -p 127.0.0.1:8080:8080 --gpus all "
       "ghcr.io/ggml-org/llama.cpp:server-cuda -hf org/Model-GGUF --host 0.0.0.0 --port 8080\n"},
      {llamacpp(), "freebsd", true, {},
       "1. Run llama-server in Docker\n   $ docker run -d --name llama-server --restart unless-stopped -v "
       "llama-cache:/root/.cache -p 127.0.0.1:8080:8080 ghcr.io/ggml-org/llama.cpp:server -hf org/Model-GGUF --host "
       "0.0.0.0 --port 8080\n"},
  };
  for (const Case& c : cases) {
    Env env = makeEnv(c.os, {"docker"});
    env.DockerNVIDIA = c.nvidia;
    env.Containers = c.containers;
    // The model appears only in the llama.cpp commands, after -hf. The Ollama command lines have
    // no place for it.
    auto got = c.runner.Steps(env, Method::Docker, "org/Model-GGUF");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(stepsText(*got), c.want);
  }
  // The GPU flag is one argument for Ollama and two for llama.cpp.
  auto args = ollamaDockerArgs(true);
  // The flag has to stand before the image name, because docker hands whatever follows the image
  // to the program in the container.
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"--gpus=all", "ollama/ollama"}));
}

// The state of the runner outranks the requested method. Docker is asked for twice here, but
// nothing needs installing, so the plan reports Auto and never turns to Docker.
TEST(BuildPlan, RunsNothingForARunningRunnerAndOnlyStartsAnInstalledOne) {
  Env env = makeEnv("linux", {"curl", "docker"});
  ModelChoice choice;
  choice.Name = "qwen3:8b";

  // Both flags are true, and running wins over installed: the plan has no steps but still carries
  // the base address and the model for whatever comes next.
  auto running = BuildPlan(env, ollama(), Method::Docker, choice, true, true, "http://127.0.0.1:11434");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->Status, "running");
  EXPECT_TRUE(running->Steps.empty());
  EXPECT_EQ(running->Method, Method::Auto);
  EXPECT_TRUE(running->PullsModels);
  EXPECT_EQ(running->Base, "http://127.0.0.1:11434");
  EXPECT_EQ(running->Model.Name, "qwen3:8b");
  // Compares addresses: the plan points at the entry in Runners() and does not hold a copy.
  EXPECT_EQ(running->Runner, &ollama());

  auto stopped = BuildPlan(env, ollama(), Method::Docker, choice, false, true, "b");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->Status, "installed, not running");
  EXPECT_EQ(stopped->Method, Method::Auto);
  EXPECT_EQ(stepsText(stopped->Steps), "1. Start the Ollama server in the background\n   $ ollama serve\n   (detached)\n");
  EXPECT_EQ(stopped->Steps.at(0).Argv, (std::vector<std::string>{"ollama", "serve"}));

  // llama.cpp cannot be started by itself: it is either running or installed.
  auto container = BuildPlan(env, llamacpp(), Method::Auto, choice, false, true, "b");
  ASSERT_TRUE(container);
  EXPECT_EQ(container->Status, "not installed");
  EXPECT_EQ(container->Method, Method::Docker);
  EXPECT_FALSE(container->PullsModels);
  ASSERT_EQ(container->Steps.size(), 1u);
  EXPECT_EQ(container->Steps[0].Argv[container->Steps[0].Argv.size() - 5], "qwen3:8b");
}

// llama-server gets its model when it is started, so an existing container or running server
// cannot switch to the one just chosen, and the user is told how to change that. The container
// message wins when both apply, as the second row shows. Ollama gets no such note.
TEST(BuildPlan, SaysWhenTheRunnerKeepsAModelOfItsOwn) {
  ModelChoice choice;
  choice.Name = "org/M-GGUF";
  const std::string container =
      "the existing llama-server container keeps the model it was created with; `docker rm -f llama-server` to use "
      "org/M-GGUF";
  struct Case {
    const Runner& runner;
    std::set<std::string, std::less<>> containers;
    bool running;
    std::string want;
  } cases[] = {
      {llamacpp(), {"llama-server"}, false, container},
      {llamacpp(), {"llama-server"}, true, container},
      {llamacpp(), {}, true,
       "the server already running at http://127.0.0.1:8080 keeps the model it was started with; stop it to use "
       "org/M-GGUF"},
      {llamacpp(), {"ollama"}, false, ""},
      {ollama(), {"ollama"}, false, ""},
      {ollama(), {}, true, ""},
  };
  for (const Case& c : cases) {
    Env env = makeEnv("linux", {"docker"});
    env.Containers = c.containers;
    auto plan = BuildPlan(env, c.runner, Method::Docker, choice, c.running, false, "http://127.0.0.1:8080");
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->KeptModel, c.want);
  }
}

// Auto is resolved before the steps are built, so a plan can fail at either stage, and both errors
// come back unchanged. Only the start of each text is compared, as the full wording is tested
// above.
TEST(BuildPlan, ReplacesAutoByTheRunnersChoiceAndPassesErrorsOn) {
  ModelChoice choice;
  auto plan = BuildPlan(makeEnv("linux", {"curl", "docker"}), ollama(), Method::Auto, choice, false, false, "b");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Status, "not installed");
  EXPECT_EQ(plan->Method, Method::Script);
  EXPECT_EQ(plan->Steps.size(), 1u);

  // Without tools there is no method to choose, so this fails in the automatic choice.
  auto noAuto = BuildPlan(makeEnv("linux", {}), ollama(), Method::Auto, choice, false, false, "b");
  ASSERT_FALSE(noAuto);
  EXPECT_TRUE(noAuto.error().message().starts_with("cannot pick an install method automatically on linux"));

  // Here the method is given, so the failure comes from building the steps.
  auto noSteps = BuildPlan(makeEnv("linux", {"curl"}), ollama(), Method::Docker, choice, false, false, "b");
  ASSERT_FALSE(noSteps);
  EXPECT_TRUE(noSteps.error().message().starts_with("Docker was not found"));
}

// Every runner with every method on every system, all tools present: the
// plans as the user will read them.
TEST(BuildPlan, PrintsEveryRunnerMethodAndSystem) {
  // Collects 30 entries, from three systems, two runners and five methods, into one text. The
  // order of the loops is the order of the expected text, so a new runner or method adds entries
  // in the middle of it.
  std::string all;
  for (const char* os : {"linux", "darwin", "windows"}) {
    Env env = makeEnv(os, {"curl", "unzip", "brew", "winget", "powershell", "docker"});
    for (const Runner& runner : Runners()) {
      for (Method method : {Method::Auto, Method::Script, Method::Brew, Method::Winget, Method::Docker}) {
        // With no model asked for and hardware left at its defaults, the runner's default model is
        // used. It shows up in the llama.cpp commands below.
        ModelChoice choice = SelectModel(runner, nullptr, Hardware{}, "");
        // The lookup answers every variable with an empty string, so an OLLAMA_HOST set on the
        // machine running the tests cannot change the addresses.
        auto plan = BuildPlan(env, runner, method, choice, false, false, runner.Base([](std::string_view) { return ""; }));
        all += "== " + std::string(os) + " " + runner.Name + " " + std::string(MethodName(method));
        // A refused plan ends on its heading line with the error text, and the loop goes on, since
        // a refusal is an expected result here.
        if (!plan) {
          all += ": " + plan.error().message() + "\n";
          continue;
        }
        // Shows the requested method and the one the plan settled on side by side, as in "auto ->
        // script".
        all += " -> " + std::string(MethodName(plan->Method)) + " at " + plan->Base + "\n" + stepsText(plan->Steps);
      }
    }
  }
  // In a raw string, backslashes and line breaks are literal: the \n in the printf command is two
  // characters. The text begins right after the opening parenthesis and ends with a line break,
  // matching what stepsText writes.
  EXPECT_EQ(all, R"(== linux ollama auto -> script at http://127.0.0.1:11434
1. Install Ollama with the official install script (creates a systemd service)
   $ script=$(curl -fsSL https://ollama.com/install.sh) && printf '%s\n' "$script" | sh
   (sudo)
   downloads from https://ollama.com/install.sh
== linux ollama script -> script at http://127.0.0.1:11434
1. Install Ollama with the official install script (creates a systemd service)
   $ script=$(curl -fsSL https://ollama.com/install.sh) && printf '%s\n' "$script" | sh
   (sudo)
   downloads from https://ollama.com/install.sh
== linux ollama brew -> brew at http://127.0.0.1:11434
1. Install Ollama with Homebrew
   $ brew install ollama
2. Start the Ollama service
   $ brew services start ollama
== linux ollama winget: winget is only available on Windows
== linux ollama docker -> docker at http://127.0.0.1:11434
1. Run ollama in Docker
   $ docker run -d --name ollama --restart unless-stopped -v ollama:/root/.ollama -p 127.0.0.1:11434:11434 ollama/ollama
== linux llamacpp auto -> docker at http://127.0.0.1:8080
1. Run llama-server in Docker
   $ docker run -d --name llama-server --restart unless-stopped -v llama-cache:/root/.cache -p 127.0.0.1:8080:8080 ghcr.io/ggml-org/llama.cpp:server -hf ggml-org/gemma-3-1b-it-GGUF --host 0.0.0.0 --port 8080
== linux llamacpp script: llama.cpp supports only --method docker
== linux llamacpp brew: llama.cpp supports only --method docker
== linux llamacpp winget: llama.cpp supports only --method docker
== linux llamacpp docker -> docker at http://127.0.0.1:8080
1. Run llama-server in Docker
   $ docker run -d --name llama-server --restart unless-stopped -v llama-cache:/root/.cache -p 127.0.0.1:8080:8080 ghcr.io/ggml-org/llama.cpp:server -hf ggml-org/gemma-3-1b-it-GGUF --host 0.0.0.0 --port 8080
== darwin ollama auto -> brew at http://127.0.0.1:11434
1. Install Ollama with Homebrew
   $ brew install ollama
2. Start the Ollama service
   $ brew services start ollama
== darwin ollama script -> script at http://127.0.0.1:11434
1. Download the official Ollama app
   $ curl -fL --progress-bar -o "${TMPDIR:-/tmp}/Ollama-darwin.zip" https://ollama.com/download/Ollama-darwin.zip
   downloads from https://ollama.com/download/Ollama-darwin.zip
2. Unpack it into ~/Applications (no admin rights needed)
   $ mkdir -p '/Users/ann/Applications' && unzip -oq "${TMPDIR:-/tmp}/Ollama-darwin.zip" -d '/Users/ann/Applications' && rm -f "${TMPDIR:-/tmp}/Ollama-darwin.zip"
3. Start Ollama
   $ open /Users/ann/Applications/Ollama.app
== darwin ollama brew -> brew at http://127.0.0.1:11434
1. Install Ollama with Homebrew
   $ brew install ollama
2. Start the Ollama service
   $ brew services start ollama
== darwin ollama winget: winget is only available on Windows
== darwin ollama docker -> docker at http://127.0.0.1:11434
1. Run ollama in Docker
   $ docker run -d --name ollama --restart unless-stopped -v ollama:/root/.ollama -p 127.0.0.1:11434:11434 ollama/ollama
== darwin llamacpp auto -> docker at http://127.0.0.1:8080
1. Run llama-server in Docker
   $ docker run -d --name llama-server --restart unless-stopped -v llama-cache:/root/.cache -p 127.0.0.1:8080:8080 ghcr.io/ggml-org/llama.cpp:server -hf ggml-org/gemma-3-1b-it-GGUF --host 0.0.0.0 --port 8080
== darwin llamacpp script: llama.cpp supports only --method docker
== darwin llamacpp brew: llama.cpp supports only --method docker
== darwin llamacpp winget: llama.cpp supports only --method docker
== darwin llamacpp docker -> docker at http://127.0.0.1:8080
1. Run llama-server in Docker
   $ docker run -d --name llama-server --restart unless-stopped -v llama-cache:/root/.cache -p 127.0.0.1:8080:8080 ghcr.io/ggml-org/llama.cpp:server -hf ggml-org/gemma-3-1b-it-GGUF --host 0.0.0.0 --port 8080
== windows ollama auto -> winget at http://127.0.0.1:11434
1. Install Ollama with winget
   $ winget install --id Ollama.Ollama -e --accept-package-agreements --accept-source-agreements
== windows ollama script -> script at http://127.0.0.1:11434
1. Install Ollama with the official PowerShell installer
   $ powershell -NoProfile -ExecutionPolicy Bypass -Command "irm https://ollama.com/install.ps1 | iex"
   downloads from https://ollama.com/install.ps1
== windows ollama brew -> brew at http://127.0.0.1:11434
1. Install Ollama with Homebrew
   $ brew install ollama
2. Start the Ollama service
   $ brew services start ollama
== windows ollama winget -> winget at http://127.0.0.1:11434
1. Install Ollama with winget
   $ winget install --id Ollama.Ollama -e --accept-package-agreements --accept-source-agreements
== windows ollama docker -> docker at http://127.0.0.1:11434
1. Run ollama in Docker
   $ docker run -d --name ollama --restart unless-stopped -v ollama:/root/.ollama -p 127.0.0.1:11434:11434 ollama/ollama
== windows llamacpp auto -> docker at http://127.0.0.1:8080
1. Run llama-server in Docker
   $ docker run -d --name llama-server --restart unless-stopped -v llama-cache:/root/.cache -p 127.0.0.1:8080:8080 ghcr.io/ggml-org/llama.cpp:server -hf ggml-org/gemma-3-1b-it-GGUF --host 0.0.0.0 --port 8080
== windows llamacpp script: llama.cpp supports only --method docker
== windows llamacpp brew: llama.cpp supports only --method docker
== windows llamacpp winget: llama.cpp supports only --method docker
== windows llamacpp docker -> docker at http://127.0.0.1:8080
1. Run llama-server in Docker
   $ docker run -d --name llama-server --restart unless-stopped -v llama-cache:/root/.cache -p 127.0.0.1:8080:8080 ghcr.io/ggml-org/llama.cpp:server -hf ggml-org/gemma-3-1b-it-GGUF --host 0.0.0.0 --port 8080
)");
}

// The list is built from the system name and environment alone, so the paths of all systems can be
// checked on one machine.
TEST(OllamaCandidates, ListTheUsualPlacesOfEachSystem) {
  // Makes a lookup function from a map. The map is copied into the function, which therefore stays
  // valid after this helper returns.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
  };
  // HOME is set but adds nothing on Linux.
  EXPECT_EQ(OllamaCandidates("linux", env({{"HOME", "/home/ann"}})),
            (std::vector<std::string>{"/usr/local/bin/ollama", "/usr/bin/ollama"}));
  EXPECT_EQ(OllamaCandidates("freebsd", env({})), (std::vector<std::string>{"/usr/local/bin/ollama", "/usr/bin/ollama"}));
  // The slash at the end of HOME must not be doubled when the path is joined.
  EXPECT_EQ(OllamaCandidates("darwin", env({{"HOME", "/Users/ann/"}})),
            (std::vector<std::string>{"/opt/homebrew/bin/ollama", "/usr/local/bin/ollama",
                                      "/Applications/Ollama.app/Contents/Resources/ollama",
                                      "/Users/ann/Applications/Ollama.app/Contents/Resources/ollama"}));
  // Without HOME the entry below the home directory is left out, which leaves the three fixed
  // ones.
  EXPECT_EQ(OllamaCandidates("darwin", env({})).size(), 3u);
  EXPECT_EQ(OllamaCandidates("windows", env({{"LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"},
                                             {"ProgramFiles", "C:\\Program Files"}})),
            (std::vector<std::string>{"C:\\Users\\ann\\AppData\\Local\\Programs\\Ollama\\ollama.exe",
                                      "C:\\Program Files\\Ollama\\ollama.exe"}));
  // Each Windows candidate depends on its own variable: with LOCALAPPDATA unset just the
  // ProgramFiles path remains, and with neither set the list is empty.
  EXPECT_EQ(OllamaCandidates("windows", env({{"ProgramFiles", "D:\\Apps\\"}})),
            (std::vector<std::string>{"D:\\Apps\\Ollama\\ollama.exe"}));
  EXPECT_TRUE(OllamaCandidates("windows", env({})).empty());
}

TEST(FindOllama, GivesTheFirstCandidateThatExists) {
  // Windows paths join with backslashes, which on this system are part of a
  // file name: the candidates become files in the temporary directory.
  harlune::test::TempDir dir;
  const std::string local = dir.file("local");
  const std::string programs = dir.file("programs");
  Installer inst;
  inst.HostOS = "windows";
  // Captures the two directories by reference, so they have to live as long as the installer uses
  // this lookup.
  inst.Getenv = [&](std::string_view name) {
    if (name == "LOCALAPPDATA") return local;
    if (name == "ProgramFiles") return programs;
    return std::string();
  };
  // An empty string means that no candidate exists.
  EXPECT_EQ(inst.findOllama(), "");
  // The later candidate is created first and found. Once the LOCALAPPDATA file exists as well it
  // takes over, which shows that the order of the list decides.
  dir.write("programs\\Ollama\\ollama.exe", "");
  EXPECT_EQ(inst.findOllama(), programs + "\\Ollama\\ollama.exe");
  dir.write("local\\Programs\\Ollama\\ollama.exe", "");
  EXPECT_EQ(inst.findOllama(), local + "\\Programs\\Ollama\\ollama.exe");
}

// Runs the real probing code of Installer against a fake executor. A test prepares exec and inst,
// calls probe, and then checks both the Env and the commands that exec recorded.
class InstallerEnv : public ::testing::Test {
 protected:
  // Sets these fields again on every call. A test may therefore replace exec between calls, but a
  // different HostOS would be overwritten here.
  Env probe() {
    inst.Exec = exec;
    inst.HostOS = "linux";
    inst.Home = "/home/ann";
    inst.Root = true;
    auto got = harlune::test::run_async(io, inst.env(Context::root(io.get_executor())));
    EXPECT_TRUE(got);
    // Falls back to an empty Env so that a probe that did not finish is reported as a failure
    // without reading a missing value.
    return got ? std::move(*got) : Env{};
  }

  asio::io_context io;
  std::shared_ptr<test::FakeExecutor> exec = std::make_shared<test::FakeExecutor>();
  Installer inst;
};

TEST_F(InstallerEnv, AsksDockerForItsRuntimesAndContainers) {
  exec->has({"docker", "curl"});
  // Outputs are keyed by the whole command line. The runtime is spelled "Nvidia" here and still
  // counts, so letter case must not matter.
  exec->outputs["docker info --format {{json .Runtimes}}"] = {R"({"io.containerd.runc.v2":{},"Nvidia":{"path":"x"}})",
                                                               {}};
  // Names are separated by any run of white space; the double space and the blank line must not
  // produce empty names.
  exec->outputs["docker ps -a --format {{.Names}}"] = {"ollama\nweb  db\n\n", {}};
  Env env = probe();
  EXPECT_EQ(env.HostOS, "linux");
  EXPECT_EQ(env.Home, "/home/ann");
  EXPECT_TRUE(env.Root);
  EXPECT_TRUE(env.DockerNVIDIA);
  EXPECT_EQ(env.Containers, (std::set<std::string, std::less<>>{"db", "ollama", "web"}));
  EXPECT_TRUE(env.has("curl"));
  EXPECT_FALSE(env.has("brew"));
  EXPECT_EQ(exec->of("Output"), (std::vector<std::string>{"docker info --format {{json .Runtimes}}",
                                                          "docker ps -a --format {{.Names}}"}));
}

// A failed command leaves its field at the default and does not fail the whole probe, so planning
// can go on without the Docker details.
TEST_F(InstallerEnv, IgnoresFailingDockerCommands) {
  exec->has({"docker"});
  // Output that mentions nvidia does not count when the command failed.
  exec->outputs["docker info --format {{json .Runtimes}}"] = {"nvidia", Error::make("exit status 1")};
  exec->outputs["docker ps -a --format {{.Names}}"] = {"ollama", Error::make("permission denied")};
  Env env = probe();
  EXPECT_FALSE(env.DockerNVIDIA);
  EXPECT_TRUE(env.Containers.empty());
}

// Each of the two Docker questions has to be answered or abandoned by itself: when one hangs, the
// other's answer is still used, and both are asked in every case.
TEST_F(InstallerEnv, GivesUpOnDockerCommandsThatHang) {
  using namespace std::chrono_literals;
  const std::string info = "docker info --format {{json .Runtimes}}";
  const std::string ps = "docker ps -a --format {{.Names}}";
  struct Case {
    const char* name;
    std::set<std::string, std::less<>> hanging;
    bool wantNVIDIA;
    std::set<std::string, std::less<>> wantContainers;
  } cases[] = {
      {"info hangs", {info}, false, {"ollama"}},
      {"ps hangs", {ps}, true, {}},
      {"both hang", {info, ps}, false, {}},
  };
  for (const Case& c : cases) {
    // A new executor for each case, so the recorded calls and ended hangs of the previous one are
    // not counted again.
    exec = std::make_shared<test::FakeExecutor>();
    exec->has({"docker"});
    exec->outputs[info] = {R"({"nvidia":{}})", {}};
    exec->outputs[ps] = {"ollama\n", {}};
    exec->hanging = c.hanging;
    // Short, so that a case with hanging commands ends quickly; the real limit is checked at the
    // end.
    inst.dockerProbeTimeout = 20ms;
    Env env = probe();
    EXPECT_EQ(env.DockerNVIDIA, c.wantNVIDIA) << c.name;
    EXPECT_EQ(env.Containers, c.wantContainers) << c.name;
    EXPECT_EQ(exec->of("Output"), (std::vector<std::string>{info, ps})) << c.name << ": both are asked";
    ASSERT_EQ(exec->hangEnds.size(), c.hanging.size()) << c.name;
    // The hanging command itself must end with a timeout error, which shows that the limit reached
    // it and it was not just left behind.
    for (const Error& end : exec->hangEnds) EXPECT_TRUE(is_timeout(end)) << c.name << ": " << end.message();
  }
  // Uses a new Installer because the fixture's own limit was changed above.
  EXPECT_EQ(Installer{}.dockerProbeTimeout, std::chrono::seconds(10));
}

TEST_F(InstallerEnv, LooksForTheOllamaServiceOnLinuxOnly) {
  std::set<std::string> files = {"/run/systemd/system", "/usr/lib/systemd/system/ollama.service"};
  // Looks at the set by reference, so the erase and insert below change what the next probe sees.
  inst.pathExists = [&](const std::string& p) { return files.contains(p); };
  EXPECT_TRUE(probe().OllamaService);
  files.erase("/run/systemd/system");
  EXPECT_FALSE(probe().OllamaService);
  files.insert("/run/systemd/system");
  // Calls localEnv directly because probe would set the system back to Linux. Both systemd paths
  // are present again, so the system name alone makes the answer false.
  inst.Exec = exec;
  inst.HostOS = "darwin";
  EXPECT_FALSE(inst.localEnv().OllamaService);
}

// With docker not on the path, neither question is asked and the Docker fields stay at their
// defaults, while the lookup of other tools still works.
TEST_F(InstallerEnv, RunsNoDockerCommandWithoutDocker) {
  exec->has({"curl"});
  Env env = probe();
  EXPECT_TRUE(exec->of("Output").empty());
  EXPECT_FALSE(env.DockerNVIDIA);
  EXPECT_TRUE(env.has("curl"));
}

}  // namespace
}  // namespace harlune::install
