/*
 * Drives the installer's Execute with a fake executor and a fake Ollama server. Execute runs a
 * plan's steps in order, waits until the server answers with 200, starts Ollama itself if it can
 * when that wait runs out, and finally downloads the model if the runner pulls models. A failed
 * step, a stopped container or a cancelled context ends it early. The tests set the executor's
 * tables and the server's health code, then read the recorded calls, the pauses and the printed
 * text.
 */
#include <gtest/gtest.h>

#include "install/catalogue.hpp"
#include "install/plan.hpp"
#include "install/runners.hpp"
#include "installer_fixture.hpp"

namespace harlune::install {
namespace {

using namespace std::chrono_literals;

using harlune::test::FakeOllama;

const Runner& ollamaRunner() { return Runners()[0]; }
const Runner& llamacppRunner() { return Runners()[1]; }

class Execute : public test::InstallerTest {
 protected:
  // The plan keeps a pointer to the runner, which must outlive it; the ones used here are elements
  // of Runners(). Base is the fake server's address whichever runner is given.
  Plan plan(const Runner& runner, std::vector<Step> steps) {
    Plan p;
    p.Runner = &runner;
    p.Status = "not installed";
    p.Base = ollama.base_url();
    p.Steps = std::move(steps);
    p.Model.Name = "qwen3:8b";
    p.PullsModels = runner.PullsModels;
    return p;
  }
  Error execute(const Plan& p) { return await(inst.Execute(Context::root(io.get_executor()), p)); }
};

// Both commands share the program name brew and would fail, yet only the first is recorded, so the
// run ended there. The transcript has no waiting line either: a failed step skips the wait and the
// download.
TEST_F(Execute, RunsTheStepsInOrderAndStopsAtTheFirstFailure) {
  exec->runErrors["brew"] = Error::make("exit status 1");
  Plan p = plan(ollamaRunner(), {step("Install Ollama with Homebrew", {"brew", "install", "ollama"}),
                                 step("Start the Ollama service", {"brew", "services", "start", "ollama"})});
  Error e = execute(p);
  EXPECT_EQ(e.message(), "Install Ollama with Homebrew failed: exit status 1");
  EXPECT_EQ(exec->of("Run"), (std::vector<std::string>{"brew install ollama"}));
  EXPECT_EQ(out.str(), "\n[1/2] Install Ollama with Homebrew\n$ brew install ollama\n");
}

// The error takes one line of what docker wrote and drops the container ID before it or the
// pointer to the help after it. The hint is for an unreachable daemon or a denied permission; the
// words "Error response from daemon" don't earn it, since there the daemon did answer. Control
// bytes are spelled out in the message, while the user's stream gets them unchanged.
TEST_F(Execute, QuotesDockersOwnWordsAndHintsAtTheDaemonOnlyWhenTheyAskForIt) {
  const std::string hint =
      " (is the Docker daemon running? On Linux you may need to be in the docker group or use sudo)";
  struct Case {
    std::string said;  // docker's error output
    std::string want;  // after "Run ollama in Docker failed: "
  } cases[] = {
      {"docker: Error response from daemon: Conflict. The container name \"/ollama\" is already in use by container "
       "\"4f1c\". You have to remove (or rename) that container to be able to reuse that name.\n"
       "See 'docker run --help'.\n",
       "docker: Error response from daemon: Conflict. The container name \"/ollama\" is already in use by container "
       "\"4f1c\". You have to remove (or rename) that container to be able to reuse that name. (exit status 125)"},
      {"abc123\ndocker: Error response from daemon: driver failed programming external connectivity on endpoint "
       "ollama: Bind for 127.0.0.1:11434 failed: port is already allocated.\n",
       "docker: Error response from daemon: driver failed programming external connectivity on endpoint ollama: Bind "
       "for 127.0.0.1:11434 failed: port is already allocated. (exit status 125)"},
      {"docker: Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n"
       "See 'docker run --help'.\n",
       "docker: Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running? (exit "
       "status 125)" + hint},
      {"docker: permission denied while trying to connect to the Docker daemon socket at "
       "unix:///var/run/docker.sock: dial unix /var/run/docker.sock: connect: permission denied.\n",
       "docker: permission denied while trying to connect to the Docker daemon socket at unix:///var/run/docker.sock: "
       "dial unix /var/run/docker.sock: connect: permission denied. (exit status 125)" + hint},
      {"", "exit status 125"},
      {"\x1b]0;owned\x07" "bad\n", "\\x1b]0;owned\\x07bad (exit status 125)"},
  };
  exec->runErrors["docker"] = Error::make("exit status 125");
  for (const Case& c : cases) {
    err.str("");
    exec->runErrPrints["docker"] = c.said;
    Error e = execute(plan(ollamaRunner(), {step("Run ollama in Docker", {"docker", "run", "x"})}));
    EXPECT_EQ(e.message(), "Run ollama in Docker failed: " + c.want);
    EXPECT_EQ(err.str(), c.said) << "the user sees what docker said as it said it";
  }

  // A failed docker that never ran gets the hint from its cause alone.
  exec->runErrPrints.clear();
  exec->runErrors["docker"] = Error::make("exec: docker: permission denied");
  EXPECT_EQ(execute(plan(ollamaRunner(), {step("Run ollama in Docker", {"docker", "run", "x"})})).message(),
            "Run ollama in Docker failed: exec: docker: permission denied" + hint);
}

// An inspect answer holds the container's state and its restart count, not an exit code: "exited
// 1" means stopped after one restart. An exited or restarting state ends the wait; a running one
// ends it only when the count grows, as from 0 to 2, so a steady "running 4" is left alone.
TEST_F(Execute, EndsTheWaitWhenTheContainerStops) {
  // These strings are the fake's table keys and must match the joined command line exactly;
  // otherwise it answers exit status 1, which the wait takes for no answer.
  const std::string inspect = "docker inspect --format {{.State.Status}} {{.RestartCount}} llama-server";
  const std::string logs = "sh -c docker logs --tail 20 'llama-server' 2>&1";
  ollama.set_health(503);
  inst.PollEvery = 1s;
  inst.ReadyTimeout = 2min;
  Step run = step("Run llama-server in Docker", {"docker", "run", "-d", "--name", "llama-server", "img"});

  struct Case {
    std::deque<Captured> states;  // docker inspect, one answer per check
    std::string log;
    std::string want;  // empty: waits out the limit
  } cases[] = {
      {{{"exited 1\n", {}}}, "load model\nerror: repository not found\n\n",
       "the llama-server container stopped before its server answered; its last log lines:\n  load model\n  error: "
       "repository not found\n(all of it: `docker logs llama-server`)"},
      // Docker's restart policy brings a failing container back; a growing
      // restart count gives it away.
      {{{"running 0", {}}, {"running 0", {}}, {"running 2", {}}}, "",
       "the llama-server container stopped before its server answered; see `docker logs llama-server`"},
      {{{"restarting 3", {}}}, "x\n", "the llama-server container stopped before its server answered; its last log "
                                       "lines:\n  x\n(all of it: `docker logs llama-server`)"},
      {{{"running 4", {}}}, "", ""},
      {{{"", Error::make("exit status 1")}}, "", ""},  // no answer: keep waiting
  };
  for (const Case& c : cases) {
    clock = {};
    exec->calls.clear();
    exec->outputSeries[inspect] = c.states;
    // Once the series is used up the last state repeats, so the third case reads 0, 0 and then 2
    // restarts for good.
    exec->outputs[inspect] = c.states.back();
    exec->outputs[logs] = {c.log, {}};
    Error e = execute(plan(llamacppRunner(), {run}));
    if (c.want.empty()) {
      EXPECT_TRUE(e.message().starts_with("llama.cpp server (Docker) did not become reachable")) << e.message();
      EXPECT_GE(waited(), 2min);
      // Asked about once per check interval, not at every probe.
      EXPECT_GE(exec->of("Output").size(), 2u * 60 / 5);
      // Two minutes with a check every 5 seconds make 120 / 5 = 24 calls, with 2 to spare; one per
      // probe, at a PollEvery of 1s, would make about 120.
      EXPECT_LE(exec->of("Output").size(), 2u * 60 / 5 + 2);
      continue;
    }
    EXPECT_EQ(e.message(), c.want);
    EXPECT_LT(waited(), 30s) << "the wait ends at the next check";
  }

  // Ollama's container is watched too, and no server is started by hand
  // beside a container that stopped.
  clock = {};
  // With ollama on the search path the fallback could start a server, so the empty Start list
  // below shows that the stopped container prevented it.
  exec->has({"ollama"});
  exec->calls.clear();
  const std::string ollamaInspect = "docker inspect --format {{.State.Status}} {{.RestartCount}} ollama";
  exec->outputs[ollamaInspect] = {"exited 0", {}};
  Error e = execute(plan(ollamaRunner(), {step("Run ollama in Docker", {"docker", "run", "--name", "ollama", "img"})}));
  EXPECT_TRUE(e.message().starts_with("the ollama container stopped before its server answered")) << e.message();
  EXPECT_TRUE(exec->of("Start").empty());

  // A plan that runs no container is not watched.
  exec->calls.clear();
  (void)execute(plan(llamacppRunner(), {}));
  EXPECT_TRUE(exec->of("Output").empty());
}

TEST_F(Execute, StartsTheOllamaServiceRatherThanAServerOfItsOwnWhereThereIsOne) {
  ollama.set_health(503);
  exec->has({"ollama", "sudo"});
  systemdUnit("/usr/lib/systemd/system");
  // Only the systemctl command raises the health, so the install step alone leaves the server down
  // and the fallback has to act. Matching the end of the command line lets the sudo prefix
  // through.
  exec->onRun = [this](const Step& s) {
    if (test::FakeExecutor::joined(s.Argv).ends_with("systemctl start ollama")) ollama.set_health(200);
  };
  EXPECT_FALSE(execute(plan(ollamaRunner(), {step("Install", {"true"})})));
  EXPECT_EQ(exec->of("Run"), (std::vector<std::string>{"true", "sudo systemctl start ollama"}));
  EXPECT_TRUE(exec->of("Start").empty()) << "no ollama serve as this user";
  EXPECT_NE(out.str().find(" ...\nStarting the service: sudo systemctl start ollama\nDownloading qwen3:8b"),
            std::string::npos)
      << out.str();
}

TEST_F(Execute, EchoesEachStepThenWaitsAndDownloads) {
  ollama.set_health(503);
  exec->onRun = [this](const Step&) { ollama.set_health(200); };  // the install brings the server up
  exec->runPrints["sh"] = "script output\n";
  Step script = sh("Install it", "curl -fsSL https://x/install.sh | sh");
  Error e = execute(plan(ollamaRunner(), {script}));
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(out.str(), "\n[1/1] Install it\n$ curl -fsSL https://x/install.sh | sh\nscript output\n\nWaiting for Ollama at " +
                           ollama.base_url() + " ...\nDownloading qwen3:8b ...\n  success\nModel qwen3:8b downloaded.\n");
  // The echo shows the bare script, but the program run is sh -c with the script as one argument,
  // so the shell handles the pipe. Being call 0, it also shows that nothing was looked up before
  // the step.
  EXPECT_EQ(exec->calls.at(0).argv, (std::vector<std::string>{"sh", "-c", "curl -fsSL https://x/install.sh | sh"}));
}

TEST_F(Execute, GoesStraightToTheWaitWithoutSteps) {
  ollama.set_models({"qwen3:8b"});
  EXPECT_FALSE(execute(plan(ollamaRunner(), {})));
  EXPECT_EQ(out.str(), "\nWaiting for Ollama at " + ollama.base_url() + " ...\nModel qwen3:8b is already downloaded.\n");

  out.str("");
  EXPECT_FALSE(execute(plan(llamacppRunner(), {})));
  EXPECT_EQ(out.str(), "\nWaiting for llama.cpp server (Docker) at " + ollama.base_url() + " ...\n");
  // Neither run pulls, for different reasons: the first model is already on the server, and the
  // second runner has PullsModels false.
  EXPECT_TRUE(ollama.pulls().empty());
  EXPECT_EQ(ollama.http().last_request()->target, "/health");
}

TEST_F(Execute, StartsADetachedStepFromWhereOllamaWasFound) {
  inst.HostOS = "windows";
  vars["LOCALAPPDATA"] = "C:\\Users\\ann\\AppData\\Local";
  files.insert("C:\\Users\\ann\\AppData\\Local\\Programs\\Ollama\\ollama.exe");
  // The step says ollama serve and is echoed that way; the program's place is worked out when it
  // starts. Off the search path, the file under LOCALAPPDATA replaces the bare name.
  Step serve = ollamaStartStep(Env{});
  EXPECT_FALSE(execute(plan(ollamaRunner(), {serve})));
  EXPECT_EQ(exec->of("Start"),
            (std::vector<std::string>{"C:\\Users\\ann\\AppData\\Local\\Programs\\Ollama\\ollama.exe serve"}));
  EXPECT_TRUE(exec->of("Run").empty()) << "a detached step is started, not run";
  EXPECT_TRUE(out.str().starts_with("\n[1/1] Start the Ollama server in the background\n$ ollama serve\n"));

  // On the search path it is started by name.
  exec->has({"ollama"});
  exec->calls.clear();
  EXPECT_FALSE(execute(plan(ollamaRunner(), {serve})));
  EXPECT_EQ(exec->of("Start"), (std::vector<std::string>{"ollama serve"}));

  // A start failure reads as title, colon and cause, without the word "failed" that a Run failure
  // gets.
  exec->startErrors["ollama"] = Error::make("exec: \"ollama\": permission denied");
  EXPECT_EQ(execute(plan(ollamaRunner(), {serve})).message(),
            "Start the Ollama server in the background: exec: \"ollama\": permission denied");
}

TEST_F(Execute, StartsOllamaByHandWhenItDoesNotAnswerAfterTheSteps) {
  ollama.set_health(503);
  exec->has({"ollama"});
  // Only a start makes the server healthy, so success needs the fallback. The next probe after it
  // succeeds, which keeps the total under 31s.
  exec->onStart = [this](const std::vector<std::string>&) { ollama.set_health(200); };
  EXPECT_FALSE(execute(plan(ollamaRunner(), {step("Install", {"true"})})));
  EXPECT_EQ(exec->of("Start"), (std::vector<std::string>{"/usr/bin/ollama serve"}));
  EXPECT_NE(out.str().find(" ...\nStarting the server: /usr/bin/ollama serve\nDownloading qwen3:8b"), std::string::npos)
      << out.str();
  EXPECT_GE(waited(), 30s) << "the fallback comes after the whole first wait";
  EXPECT_LT(waited(), 31s);
}

TEST_F(Execute, GivesUpAfterTheTimeLimits) {
  ollama.set_health(503);
  exec->has({"ollama"});
  Error e = execute(plan(ollamaRunner(), {}));
  EXPECT_EQ(e.message(), "Ollama did not become reachable at " + ollama.base_url() +
                             " within 30s; check it is running and try `harlune install` again");
  EXPECT_EQ(exec->of("Start").size(), 1u);
  // One limit of 30s before the start by hand and another after it make 60s, though the error
  // names just the 30s limit.
  EXPECT_GE(waited(), 60s) << "the fallback waits a second full limit";
  EXPECT_LT(waited(), 62s);
  for (auto d : slept) EXPECT_EQ(d, 500ms);

  // Without an Ollama to start, after one limit.
  clock = {};
  exec->paths.clear();
  exec->calls.clear();
  inst.ReadyTimeout = 1500ms;
  e = execute(plan(ollamaRunner(), {}));
  EXPECT_TRUE(e.message().ends_with(" within 1.5s; check it is running and try `harlune install` again"));
  EXPECT_TRUE(exec->of("Start").empty());
  // Less than two limits of 1.5s, so no second wait took place.
  EXPECT_LT(waited(), 3s);
}

TEST_F(Execute, WaitsLongForAServerThatFetchesItsModel) {
  ollama.set_health(503);
  inst.PollEvery = 1min;  // few probes for a long wait
  Error e = execute(plan(llamacppRunner(), {}));
  EXPECT_EQ(e.message(), "llama.cpp server (Docker) did not become reachable at " + ollama.base_url() +
                             " within 30m0s; check it is running and try `harlune install` again");
  // ReadyTimeout isn't set here, so the limit is the installer's own for this runner: 30 minutes,
  // against 30 seconds for Ollama. The minute of slack below is one probe interval.
  EXPECT_GE(waited(), 30min);
  EXPECT_LE(waited(), 31min);
  EXPECT_TRUE(exec->of("Start").empty()) << "only Ollama is started by hand";
}

// Another success code such as 204 or a redirect such as 301 counts as not ready. Extra slashes at
// the end of the base are tolerated, and an address that can't be parsed gives false instead of an
// error.
TEST_F(Execute, CountsOnlyA200AsReady) {
  struct Case {
    int status;
    bool ready;
  } cases[] = {{200, true}, {204, false}, {404, false}, {503, false}, {301, false}};
  for (const Case& c : cases) {
    ollama.set_health(c.status);
    EXPECT_EQ(await(inst.ready(Context::root(io.get_executor()), ollama.base_url() + "///", "/")), c.ready) << c.status;
  }
  EXPECT_FALSE(await(inst.ready(Context::root(io.get_executor()), "http://[bad", "/")));
}

TEST_F(Execute, PausesHalfASecondBetweenProbesUnlessToldOtherwise) {
  ollama.set_health(503);
  for (auto every : {0ms, -5ms, 250ms}) {
    inst.PollEvery = every;
    // Zero or a negative PollEvery means the default of 500ms, so the wait can't spin without a
    // pause; 250ms is taken as given.
    EXPECT_EQ(inst.poll(), every > 0ms ? every : 500ms);
    slept.clear();
    EXPECT_FALSE(await(inst.waitReady(Context::root(io.get_executor()), ollama.base_url(), "/", 2s)));
    // Without a recorded pause the loop below would pass with nothing checked.
    ASSERT_FALSE(slept.empty());
    for (auto d : slept) EXPECT_EQ(d, inst.poll());
  }
}

TEST_F(Execute, GivesBackTheContextsErrorWhenInterrupted) {
  Context ctx = Context::root(io.get_executor());
  // Copies of a context share their state, so cancelling this one during the first step is seen by
  // Execute. The step also fails with "signal: killed", and the context's error has to win over
  // it.
  exec->onRun = [ctx](const Step&) { ctx.cancel(); };
  exec->runErrors["sleep"] = Error::make("signal: killed");
  Error e = await(inst.Execute(ctx, plan(ollamaRunner(), {step("Wait", {"sleep", "60"}), step("Never", {"true"})})));
  EXPECT_TRUE(is_canceled(e)) << e.message();
  EXPECT_EQ(exec->of("Run").size(), 1u);
}

}  // namespace
}  // namespace harlune::install
