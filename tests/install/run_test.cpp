/*
 * Drives the installer from options to exit code on a simulated machine: a fake server answers
 * health checks and downloads, a recording executor takes the commands, and string streams catch
 * the output. A test sets up the machine, runs the installer and compares the plan, the commands
 * and the result. Commands do not start a real server, so the onRun and onStart callbacks switch
 * the fake health from 503 to 200, which is what the installer waits for. The exit codes are 0 for
 * success, 1 for a failure or a refusal, 2 for wrong usage and 130 for a cancel.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "base/child_process.hpp"
#include "install/catalogue.hpp"
#include "install/plan.hpp"
#include "installer_fixture.hpp"

namespace harlune::install {
namespace {

using namespace std::chrono_literals;

using harlune::test::FakeOllama;

class RunInstaller : public test::InstallerTest {
 protected:
  Options opts(std::string arg = "") {
    Options o;
    o.Arg = std::move(arg);
    return o;
  }
  // The calls that change something on the machine.
  std::vector<std::string> changes() const {
    // All Run calls come before all Start calls here, so the result does not show how the two
    // kinds were interleaved. Queries such as `docker ps` are in neither.
    auto runs = exec->of("Run");
    auto starts = exec->of("Start");
    runs.insert(runs.end(), starts.begin(), starts.end());
    return runs;
  }

  // Holds for the fixture's machine of 16 GB without a GPU, when no model is named.
  const std::string kModelLine =
      "Model    llama3.1:8b (~4.9 GB download; medium tier for 16 GB RAM, no dedicated GPU detected)\n";
};

TEST_F(RunInstaller, ListsTheChoicesWhenNothingIsNamedAndNoOneCanBeAsked) {
  EXPECT_EQ(run(opts()), 2);
  EXPECT_EQ(err.str(),
            "No runner given. Pick one:\n"
            "Runners:\n"
            "  ollama     easiest option: one installer, one-line model downloads (default)\n"
            "  llamacpp   OpenAI-compatible llama-server in Docker; downloads a GGUF from Hugging Face on first start\n"
            "\n"
            "Model shortcuts (installs Ollama if missing, then downloads a model sized for this machine):\n"
            "  deepseek, gemma, glm, gpt-oss, llama, mistral, phi, qwen\n"
            "\n"
            "Examples:\n"
            "  harlune install ollama\n"
            "  harlune install qwen\n"
            "  harlune install ollama --model llama3.2:3b\n"
            "  harlune install llamacpp --method docker\n"
            "  LM Studio is a GUI app: download it from https://lmstudio.ai\n");
  EXPECT_EQ(out.str(), "");
  // The run ends before it probes the hardware or calls the executor, so a bare command without a
  // terminal stays quick and has no effects.
  EXPECT_EQ(hardwareProbes, 0);
  EXPECT_TRUE(exec->calls.empty());
}

TEST_F(RunInstaller, InstallsWithYesWithoutAsking) {
  ollama.set_health(503);
  exec->has({"curl"});
  // Without this switch the server would still be down after the install step, and the wait for it
  // could not succeed.
  exec->onRun = [this](const Step&) { ollama.set_health(200); };
  Options o;
  o.Yes = true;
  EXPECT_EQ(run(o), 0) << err.str();
  // The plan numbers two steps, but the run shows "[1/1]": the counter covers the commands, while
  // the model download is done over HTTP after the wait and reports its own progress.
  EXPECT_EQ(out.str(),
            "Runner   Ollama - https://ollama.com\n"
            "Status   not installed\n"
            "Method   script\n"
            "Machine  16 GB RAM, no dedicated GPU detected\n" +
                kModelLine +
                "\n"
                "Steps:\n"
                "  1. Install Ollama with the official install script (creates a systemd service)\n"
                "       $ script=$(curl -fsSL https://ollama.com/install.sh) && printf '%s\\n' \"$script\" | sh\n"
                "       note: this script uses sudo and may ask for your password\n"
                "       downloads from https://ollama.com/install.sh\n"
                "  2. Download the model into Ollama\n"
                "       POST " + ollama.base_url() + "/api/pull {\"model\":\"llama3.1:8b\"}  (same as `ollama pull llama3.1:8b`)\n"
                "\n"
                "[1/1] Install Ollama with the official install script (creates a systemd service)\n"
                "$ script=$(curl -fsSL https://ollama.com/install.sh) && printf '%s\\n' \"$script\" | sh\n"
                "\n"
                "Waiting for Ollama at " + ollama.base_url() + " ...\n"
                "Downloading llama3.1:8b ...\n"
                "  success\n"
                "Model llama3.1:8b downloaded.\n"
                "\n"
                "Done. llama3.1:8b is ready on " + ollama.base_url() + ".\n"
                "Run `harlune` to share it (the tunnel will pick it up).\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(ollama.pulls(), (std::vector<std::string>{R"({"model":"llama3.1:8b","stream":true})"}));
}

TEST_F(RunInstaller, PicksARunnerOnATerminal) {
  inst.TTY = true;
  // The empty first line takes the default choice and the "n" declines the plan. Nothing echoes
  // the input here, so the output goes on directly after each prompt.
  answers("\nn\n");
  EXPECT_EQ(run(opts()), 1);
  EXPECT_TRUE(out.str().starts_with(
      "What do you want to install?\n"
      "  1) ollama    easiest option: one installer, one-line model downloads (recommended)\n"
      "  2) llamacpp  OpenAI-compatible llama-server in Docker; downloads a GGUF from Hugging Face on first start\n"
      "Model shortcuts also work: harlune install deepseek|gemma|glm|gpt-oss|llama|mistral|phi|qwen\n"
      "Choice [1]: Runner   Ollama - https://ollama.com\n"))
      << out.str();
  EXPECT_TRUE(out.str().ends_with("\nRun these steps? [y/N] Cancelled. Nothing was changed.\n")) << out.str();
  EXPECT_TRUE(changes().empty());

  answers("qwen\n");
  // Drops the reader left from the run above, so that the next prompt reads the new answer.
  inst.inr.reset();
  err.str("");
  EXPECT_EQ(run(opts()), 1);
  EXPECT_EQ(err.str(), "error: invalid choice\n");
  // The one probe belongs to the first run; an invalid choice ends the second before the machine
  // is looked at. A model family such as "qwen" works as a command argument but not as an answer
  // to this prompt.
  EXPECT_EQ(hardwareProbes, 1);
}

// An answer that starts with a number is read up to the first character that does not belong to
// it, so "+2 please" is 2 and "1x" is 1. Names are trimmed and compared without regard to case. An
// empty line or the end of input takes the first runner, and numbers outside 1 to 2, even too long
// for an integer, are invalid.
TEST_F(RunInstaller, TakesTheFirstRunnerANumberOrAName) {
  struct Case {
    const char* answer;
    const char* want;  // nullptr: an invalid choice
  } cases[] = {
      {"\n", "ollama"},  {"", "ollama"},         {"2\n", "llamacpp"},   {"+2 please\n", "llamacpp"},
      {"1x\n", "ollama"}, {"  LLAMACPP \n", "llamacpp"}, {"Ollama\n", "ollama"}, {"3\n", nullptr},
      {"0\n", nullptr},   {"-1\n", nullptr},     {"qwen\n", nullptr},   {"llama.cpp\n", nullptr},
      {"99999999999999999999999\n", nullptr},
  };
  for (const Case& c : cases) {
    err.str("");
    answers(c.answer);
    inst.inr.reset();
    auto got = await(inst.pick(Context::root(io.get_executor())));
    EXPECT_EQ(got.value_or("(invalid)"), c.want ? c.want : "(invalid)") << c.answer;
    EXPECT_EQ(err.str(), c.want ? "" : "error: invalid choice\n") << c.answer;
  }
}

TEST_F(RunInstaller, DryRunOnlyPrintsThePlan) {
  ollama.set_health(503);
  exec->has({"curl", "docker"});
  // `docker ps -a` also lists stopped containers. Finding "ollama" there turns the step into a
  // `docker start` instead of creating a second container under a name already taken.
  exec->outputs["docker ps -a --format {{.Names}}"] = {"ollama\n", {}};
  Options o = opts("ollama");
  o.DryRun = true;
  // Blanks and capitals are accepted in the method. It also overrides the choice of the script,
  // for which curl is there.
  o.Method = " DOCKER ";
  EXPECT_EQ(run(o), 0);
  EXPECT_EQ(out.str(),
            "Runner   Ollama - https://ollama.com\n"
            "Status   not installed\n"
            "Method   docker\n"
            "Machine  16 GB RAM, no dedicated GPU detected\n" +
                kModelLine +
                "\n"
                "Steps:\n"
                "  1. Start the existing ollama container\n"
                "       $ docker start ollama\n"
                "  2. Download the model into Ollama\n"
                "       POST " + ollama.base_url() + "/api/pull {\"model\":\"llama3.1:8b\"}  (same as `ollama pull llama3.1:8b`)\n"
                "\n(dry run: nothing was executed)\n");
  // The container query is needed to make the plan even in a dry run, so the check is on changing
  // calls and not on all calls.
  EXPECT_TRUE(changes().empty());
  EXPECT_TRUE(ollama.pulls().empty());
}

TEST_F(RunInstaller, AsksBeforeDownloadingIntoARunningOllama) {
  inst.TTY = true;
  answers("y\n");
  Options o = opts("qwen");
  // The size is found despite the capitals, and the name is shown and requested as it was typed.
  o.Model = "Qwen3:14B";
  EXPECT_EQ(run(o), 0) << err.str();
  EXPECT_EQ(hardwareProbes, 1) << "the machine is described also for a given model";
  // The text is cut where the pull begins. "Download the model" in the plan does not match,
  // because the search is for "Downloading".
  EXPECT_EQ(out.str().substr(0, out.str().find("Downloading")),
            "Runner   Ollama - https://ollama.com\n"
            "Status   running\n"
            "Machine  16 GB RAM, no dedicated GPU detected\n"
            "Model    Qwen3:14B (~9.3 GB download; set with --model)\n"
            "\n"
            "Steps:\n"
            "  1. Download the model into Ollama\n"
            "       POST " + ollama.base_url() + "/api/pull {\"model\":\"Qwen3:14B\"}  (same as `ollama pull Qwen3:14B`)\n"
            "\n"
            "Run these steps? [y/N] \n"
            "Waiting for Ollama at " + ollama.base_url() + " ...\n");
  // The download is an HTTP request to the server, so it shows up in pulls() and not among the
  // commands.
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(ollama.pulls().size(), 1u);
}

TEST_F(RunInstaller, StartsAnInstalledOllamaWithoutAMethodLine) {
  ollama.set_health(503);
  exec->has({"ollama"});
  // `ollama serve` stays in the foreground, so it goes through Start, which does not wait for it
  // to end; Run would.
  exec->onStart = [this](const std::vector<std::string>&) { ollama.set_health(200); };
  Options o = opts("llama");
  o.Yes = true;
  EXPECT_EQ(run(o), 0) << err.str();
  EXPECT_TRUE(out.str().starts_with("Runner   Ollama - https://ollama.com\nStatus   installed, not running\nMachine  "))
      << out.str();
  EXPECT_EQ(exec->of("Start"), (std::vector<std::string>{"ollama serve"}));
}

TEST_F(RunInstaller, StartsTheOllamaServiceWhereSystemdHasIt) {
  struct Case {
    bool systemd;  // systemd runs and has the unit
    bool root;
    std::string want;  // the start step's command
  } cases[] = {
      {true, false, "sudo systemctl start ollama"},
      {true, true, "systemctl start ollama"},
      {false, false, "ollama serve"},
  };
  for (const Case& c : cases) {
    // The rounds share one fixture and the previous one left the server up. Without this reset the
    // plan would find it running and have no start step.
    ollama.set_health(503);
    out.str("");
    exec->calls.clear();
    files.clear();
    if (c.systemd) systemdUnit("/lib/systemd/system");
    inst.Root = c.root;
    exec->has({"ollama", "sudo"});
    // Both callbacks are set because the case decides which one fires: systemctl goes through Run,
    // `ollama serve` through Start.
    exec->onRun = [this](const Step&) { ollama.set_health(200); };
    exec->onStart = [this](const std::vector<std::string>&) { ollama.set_health(200); };
    Options o = opts("ollama");
    o.Yes = true;
    EXPECT_EQ(run(o), 0) << err.str();
    EXPECT_NE(out.str().find("Status   installed, not running\n"), std::string::npos);
    EXPECT_NE(out.str().find("\n       $ " + c.want + "\n"), std::string::npos) << "shown in the plan: " << out.str();
    EXPECT_EQ(changes(), (std::vector<std::string>{c.want}));
    EXPECT_EQ(exec->of("Start").empty(), c.systemd) << "the service is started and waited for, not let go";
  }

  // The unit without a running systemd (a container, WSL) cannot be started.
  ollama.set_health(503);
  exec->calls.clear();
  // Assigning the set leaves the unit file as the sole entry, without the sign of a running
  // systemd. The callbacks of the last round still apply, so `ollama serve` brings the server up.
  files = {"/etc/systemd/system/ollama.service"};
  Options o = opts("ollama");
  o.Yes = true;
  EXPECT_EQ(run(o), 0) << err.str();
  EXPECT_EQ(changes(), (std::vector<std::string>{"ollama serve"}));
}

// llama.cpp fetches its model when its container is first created; a
// container that exists, or a server that runs, keeps its own.
class RunLlamacpp : public RunInstaller {
 protected:
  RunLlamacpp() {
    // The usual address of the runner is replaced by the fake server's, so set_health decides
    // whether the llama.cpp server seems to run.
    inst.baseOf = [this](const Runner&) { return ollama.base_url(); };
    exec->has({"docker"});
  }
  // The other name in the list shows that the container is looked for line by line, not by
  // comparing the whole output.
  void containerExists() { exec->outputs["docker ps -a --format {{.Names}}"] = {"web\nllama-server\n", {}}; }

  // The model the installer picks itself for this runner when --model is not given.
  const std::string kChosen = "ggml-org/gemma-3-4b-it-GGUF";
  // Ends in a space because the tests append the name of the model that was wanted.
  const std::string kNote = "the existing llama-server container keeps the model it was created with; `docker rm -f "
                            "llama-server` to use ";
};

// The model was the installer's own choice, so a mismatch is worth a note and not an error. The
// last line names the runner instead of the model, since the container may serve another one.
TEST_F(RunLlamacpp, SaysAnExistingContainerKeepsItsModelAndNamesTheRunnerWhenDone) {
  containerExists();
  ollama.set_health(503);
  exec->onRun = [this](const Step&) { ollama.set_health(200); };
  Options o = opts("llamacpp");
  o.Yes = true;
  EXPECT_EQ(run(o), 0) << err.str();
  EXPECT_NE(out.str().find("\nNote     " + kNote + kChosen + "\n\nSteps:\n  1. Start the existing llama-server"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(changes(), (std::vector<std::string>{"docker start llama-server"}));
  EXPECT_TRUE(out.str().ends_with("\nDone. llama.cpp server (Docker) is ready on " + ollama.base_url() +
                                  ".\nRun `harlune` to share it (the tunnel will pick it up).\n"))
      << out.str();
}

TEST_F(RunLlamacpp, SaysARunningServerKeepsItsModel) {
  // Yes is not set and there is no terminal, yet the run returns 0: with no steps there is nothing
  // to confirm.
  Options o = opts("llamacpp");
  EXPECT_EQ(run(o), 0) << err.str();
  EXPECT_NE(out.str().find("\nNote     the server already running at " + ollama.base_url() +
                           " keeps the model it was started with; stop it to use " + kChosen + "\n\nNothing to do.\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("\nDone. llama.cpp server (Docker) is ready on "), std::string::npos) << out.str();

  // Also when the running server is the container.
  out.str("");
  containerExists();
  EXPECT_EQ(run(o), 0) << err.str();
  // The container note takes precedence over the one about a running server, because stopping the
  // server would not change the model its container was created with.
  EXPECT_NE(out.str().find("\nNote     " + kNote + kChosen + "\n\nNothing to do.\n"), std::string::npos) << out.str();
}

// A model named by the user must not be replaced silently, so the note seen above becomes an error
// here. This holds with the server up or down, and --yes does not override it.
TEST_F(RunLlamacpp, RefusesAModelAskedForByNameThatTheRunnerWillNotServe) {
  for (bool running : {false, true}) {
    err.str("");
    out.str("");
    containerExists();
    ollama.set_health(running ? 200 : 503);
    Options o = opts("llamacpp");
    o.Model = "org/Other-GGUF";
    o.Yes = true;
    EXPECT_EQ(run(o), 1);
    EXPECT_EQ(err.str(), "error: " + kNote + "org/Other-GGUF\n");
    EXPECT_TRUE(changes().empty());
  }
}

// Without a container the model named is the one a new container gets, so there is no note and the
// last line can name the model itself.
TEST_F(RunLlamacpp, NamesTheModelOfANewContainer) {
  ollama.set_health(503);
  exec->onRun = [this](const Step&) { ollama.set_health(200); };
  Options o = opts("llamacpp");
  o.Model = "org/Other-GGUF";
  o.Yes = true;
  EXPECT_EQ(run(o), 0) << err.str();
  EXPECT_EQ(out.str().find("Note "), std::string::npos) << out.str();
  EXPECT_TRUE(out.str().ends_with("\nDone. org/Other-GGUF is ready on " + ollama.base_url() +
                                  ".\nRun `harlune` to share it (the tunnel will pick it up).\n"))
      << out.str();
}

// The refusal comes after the plan, so the user can read what --yes would run. It exits with 1,
// not 2, as the command itself was well formed.
TEST_F(RunInstaller, NeedsATerminalOrYesToChangeAnything) {
  ollama.set_health(503);
  exec->has({"curl"});
  EXPECT_EQ(run(opts("ollama")), 1);
  EXPECT_EQ(err.str(), "error: not an interactive terminal; re-run with --yes to run the steps above\n");
  EXPECT_TRUE(out.str().ends_with("(same as `ollama pull llama3.1:8b`)\n")) << "the plan is shown first";
  EXPECT_TRUE(changes().empty());
}

TEST_F(RunInstaller, ReportsUsageMistakesWith2) {
  struct Case {
    const char* arg;
    const char* method;
    std::string want;
  } cases[] = {
      {"vicuna", "", "error: unknown runner or model family \"vicuna\" (runners: ollama, llamacpp; model families: "
                     "deepseek, gemma, glm, gpt-oss, llama, mistral, phi, qwen)\n"},
      {"ollama", "apt", "error: unknown --method \"apt\" (use auto, script, brew, winget or docker)\n"},
  };
  for (const Case& c : cases) {
    err.str("");
    Options o = opts(c.arg);
    o.Method = c.method;
    EXPECT_EQ(run(o), 2);
    EXPECT_EQ(err.str(), c.want);
  }
  // Both mistakes are caught from the options alone, before the machine is probed.
  EXPECT_EQ(hardwareProbes, 0);
}

// No docker is set up for the executor, and this runner has no other way to be installed. The
// error comes before any part of the plan is printed, so the output stays empty.
TEST_F(RunInstaller, ReportsAPlanThatCannotBeMadeWith1) {
  ollama.set_health(503);
  Options o = opts("llamacpp");
  o.Yes = true;
  EXPECT_EQ(run(o), 1);
  EXPECT_EQ(err.str(),
            "error: llama.cpp is installed through Docker here, and Docker was not found "
            "(https://docs.docker.com/get-started/get-docker/)\n");
  EXPECT_EQ(out.str(), "");
}

TEST_F(RunInstaller, ReportsAFailedStepWith1) {
  ollama.set_health(503);
  exec->has({"curl"});
  // The install script runs through sh, which is the key for the planned error. The message joins
  // the title of the step with its cause.
  exec->runErrors["sh"] = Error::make("exit status 22");
  Options o = opts();
  o.Yes = true;
  EXPECT_EQ(run(o), 1);
  EXPECT_EQ(err.str(),
            "error: Install Ollama with the official install script (creates a systemd service) failed: exit status "
            "22\n");
}

TEST_F(RunInstaller, EndsWith130WhenInterrupted) {
  ollama.set_health(503);
  exec->has({"curl"});
  Context ctx = Context::root(io.get_executor());
  // The context is cancelled while the step runs, and the step then fails as well. The cancel has
  // to win: exit code 130 and "Cancelled." instead of a report of a failed step.
  exec->onRun = [ctx](const Step&) { ctx.cancel(); };
  exec->runErrors["sh"] = Error::make("signal: killed");
  Options o = opts();
  o.Yes = true;
  // Calls Run directly, because the fixture's run helper takes no context to cancel.
  auto code = harlune::test::run_async(io, inst.Run(ctx, o));
  EXPECT_EQ(code, 130);
  EXPECT_EQ(err.str(), "\nCancelled.\n");

  // At the confirmation: nothing has changed, and it ends the same way.
  err.str("");
  // Forgets the step of the first half, so that changes() below speaks for the second half alone.
  exec->calls.clear();
  inst.TTY = true;
  inst.In = harlune::fd_input(-1);  // never answers; the interrupt ends the wait
  Context ctx2 = Context::root(io.get_executor());
  asio::co_spawn(io, [ctx2]() -> asio::awaitable<void> {
    co_await ctx2.child().sleep(100ms);
    ctx2.cancel();
  }, asio::detached);
  // Without Yes and on a terminal the run gets as far as the prompt, where it is still waiting
  // when the context is cancelled after 100 ms.
  code = harlune::test::run_async(io, inst.Run(ctx2, opts("ollama")));
  EXPECT_EQ(code, 130);
  EXPECT_EQ(err.str(), "\nCancelled.\n");
  EXPECT_TRUE(changes().empty());
}

TEST_F(RunInstaller, AStepKilledByTheInterruptBeforeThisProgramSeesItIsACancel) {
  // Ctrl-C reaches the step's process group too; its death can arrive
  // before the program's own signal handler ends the context.
  ollama.set_health(503);
  exec->has({"curl"});
  // The context is not cancelled in this test. The signal in the error is the sole sign of the
  // interrupt, and it must be enough for 130, where a plain failed step gives 1.
  exec->runErrors["sh"] = Error::with(proc::ExitKind{0, SIGINT}, "signal: interrupt");
  Options o = opts();
  o.Yes = true;
  EXPECT_EQ(run(o), 130);
  EXPECT_EQ(err.str(), "\nCancelled.\n");
}

// After trimming and ignoring case, the whole answer has to be "y" or "yes"; "ye" and "yes please"
// are a no. So are an empty line and the end of input, which keeps the default on the side that
// changes nothing.
TEST_F(RunInstaller, ConfirmsOnlyYesAnswers) {
  struct Case {
    const char* answer;
    bool yes;
  } cases[] = {{"y\n", true},    {"Y\n", true},   {"yes\n", true}, {"  YES \t\n", true}, {"yes", true},
               {"ye\n", false},  {"n\n", false},  {"\n", false},   {"", false},          {"yes please\n", false}};
  for (const Case& c : cases) {
    out.str("");
    answers(c.answer);
    // A fresh reader for each case, so that nothing from the previous answer is left over.
    inst.inr.reset();
    EXPECT_EQ(await(inst.Confirm(Context::root(io.get_executor()), "Go?")), c.yes) << c.answer;
    EXPECT_EQ(out.str(), "Go? [y/N] ");
  }
}

// Reading the first line may take the second into the buffer too, so the same reader has to serve
// later prompts. At the end of input the result is an empty line, not an error.
TEST_F(RunInstaller, KeepsAnswersTypedAheadBetweenPrompts) {
  answers("  first line \nsecond\n");
  Context ctx = Context::root(io.get_executor());
  EXPECT_EQ(await(inst.readLine(ctx)).value(), "first line");
  EXPECT_EQ(await(inst.readLine(ctx)).value(), "second");
  EXPECT_EQ(await(inst.readLine(ctx)).value(), "");
}

TEST_F(RunInstaller, PrintsSudoNotesDownloadsAndNothingToDo) {
  Plan p;
  // The second entry is llama.cpp, the same order as in the numbered choice, so reordering the
  // list changes this test.
  p.Runner = &Runners()[1];
  p.Status = "running";
  p.Base = "http://127.0.0.1:8080";
  p.Model.Name = "ggml-org/gemma-3-4b-it-GGUF";
  // Zero means that the size is not known, and the line says so instead of showing 0 GB. A default
  // Hardware likewise prints "unknown RAM".
  p.Model.SizeGB = 0;
  p.Model.Reason = "set with --model";
  install::Hardware hw;
  inst.printPlan(p, hw);
  EXPECT_EQ(out.str(),
            "Runner   llama.cpp server (Docker) - https://github.com/ggml-org/llama.cpp\n"
            "Status   running\n"
            "Machine  unknown RAM, no dedicated GPU detected\n"
            "Model    ggml-org/gemma-3-4b-it-GGUF (download size unknown; set with --model)\n"
            "\nNothing to do.\n");

  out.str("");
  p.Status = "not installed";
  p.Method = Method::Script;
  Step s = sh("Fetch", "curl a | sh && curl b | sh");
  s.Sudo = true;
  s.URLs = {"https://a", "https://b"};
  // The same plan now gets a step, which replaces "Nothing to do." by a list. The sudo note comes
  // before the downloads, with one line for each URL.
  p.Steps = {s};
  inst.printPlan(p, hw);
  // The second entry is not in p.Steps: printPlan adds the wait for llama.cpp itself and numbers
  // it on from the last step. The first print had no steps and so no such line.
  EXPECT_TRUE(out.str().ends_with(
      "Method   script\n"
      "Machine  unknown RAM, no dedicated GPU detected\n"
      "Model    ggml-org/gemma-3-4b-it-GGUF (download size unknown; set with --model)\n"
      "\nSteps:\n"
      "  1. Fetch\n"
      "       $ curl a | sh && curl b | sh\n"
      "       note: this script uses sudo and may ask for your password\n"
      "       downloads from https://a\n"
      "       downloads from https://b\n"
      "  2. Wait for the server (the model downloads on first start; follow it with `docker logs -f llama-server`)\n"))
      << out.str();
}

}  // namespace
}  // namespace harlune::install
