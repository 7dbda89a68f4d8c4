// A fake Executor for installer tests: it records every call and answers
// from tables, so no real program is ever looked up, run or started.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "install/executor.hpp"

namespace harlune::install::test {

class FakeExecutor : public Executor {
 public:
  struct Call {
    std::string op;                 // "LookPath", "Output", "Run" or "Start"
    std::vector<std::string> argv;  // the name alone for LookPath
  };

  // Programs found on the search path, with their paths.
  std::map<std::string, std::string, std::less<>> paths;
  // Output answers by the whole command line joined with spaces; commands
  // not listed fail with "exit status 1" and no output.
  std::map<std::string, Captured, std::less<>> outputs;
  // Output commands (whole command lines) that never finish by themselves:
  // each ends with its context and gives the context's cause, which is also
  // kept in hangEnds.
  std::set<std::string, std::less<>> hanging;
  std::vector<Error> hangEnds;
  // Answers given one after another before `outputs` is consulted, by the
  // same key.
  std::map<std::string, std::deque<Captured>, std::less<>> outputSeries;
  // Run and Start failures by program name (argv[0]); others succeed.
  std::map<std::string, Error, std::less<>> runErrors;
  std::map<std::string, Error, std::less<>> startErrors;
  // What Run writes to the step's output stream, by program name.
  std::map<std::string, std::string, std::less<>> runPrints;
  // What Run writes to the step's error stream, by program name.
  std::map<std::string, std::string, std::less<>> runErrPrints;
  // Called at the start of each Run or Start, for tests that act then.
  std::function<void(const Step&)> onRun;
  std::function<void(const std::vector<std::string>&)> onStart;

  std::vector<Call> calls;

  // Adds `name` to the search path as /usr/bin/<name>.
  FakeExecutor& has(std::initializer_list<const char*> names) {
    for (const char* name : names) paths[name] = std::string("/usr/bin/") + name;
    return *this;
  }

  std::optional<std::string> LookPath(const std::string& name) override {
    calls.push_back({"LookPath", {name}});
    auto it = paths.find(name);
    if (it == paths.end()) return std::nullopt;
    return it->second;
  }

  asio::awaitable<Captured> Output(Context ctx, std::vector<std::string> argv) override {
    calls.push_back({"Output", argv});
    if (hanging.contains(joined(argv))) {
      co_await ctx.wait();
      hangEnds.push_back(ctx.cause());
      co_return Captured{"", ctx.cause()};
    }
    if (auto s = outputSeries.find(joined(argv)); s != outputSeries.end() && !s->second.empty()) {
      Captured next = s->second.front();
      s->second.pop_front();
      co_return next;
    }
    auto it = outputs.find(joined(argv));
    if (it == outputs.end()) co_return Captured{"", Error::make("exit status 1")};
    co_return it->second;
  }

  asio::awaitable<Error> Run(Context, Step step, std::ostream& out, std::ostream& err) override {
    calls.push_back({"Run", step.Argv});
    if (onRun) onRun(step);
    if (auto p = runPrints.find(step.Argv.front()); p != runPrints.end()) out << p->second;
    if (auto p = runErrPrints.find(step.Argv.front()); p != runErrPrints.end()) err << p->second << std::flush;
    auto it = runErrors.find(step.Argv.front());
    co_return it == runErrors.end() ? Error() : it->second;
  }

  asio::awaitable<Error> Start(Context, std::vector<std::string> argv) override {
    calls.push_back({"Start", argv});
    if (onStart) onStart(argv);
    auto it = startErrors.find(argv.front());
    co_return it == startErrors.end() ? Error() : it->second;
  }

  // The calls of one kind, each as its command line joined with spaces.
  std::vector<std::string> of(std::string_view op) const {
    std::vector<std::string> out;
    for (const Call& c : calls) {
      if (c.op == op) out.push_back(joined(c.argv));
    }
    return out;
  }

  static std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
  }
};

}  // namespace harlune::install::test
