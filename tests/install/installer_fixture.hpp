// An Installer wired to fakes: the fake Executor, a fake Ollama on
// loopback, a made-up environment and hardware, typed answers, captured
// output and a clock that only moves when the installer pauses.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <set>
#include <sstream>

#include "base/input.hpp"
#include "fake_executor.hpp"
#include "install/installer.hpp"
#include "net/http_client.hpp"
#include "support/async_test.hpp"
#include "support/fake_ollama.hpp"

namespace harlune::install::test {

using namespace std::chrono_literals;

inline constexpr std::uint64_t GB = std::uint64_t{1} << 30;

class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() {
    vars["OLLAMA_HOST"] = ollama.base_url();
    inst.Exec = exec;
    inst.HTTP = std::make_shared<net::HttpClient>(io.get_executor());
    inst.Getenv = [this](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
    inst.HostOS = "linux";
    inst.Home = "/home/ann";
    inst.Hardware = [this](Context) -> asio::awaitable<install::Hardware> {
      ++hardwareProbes;
      co_return hardware;
    };
    inst.Out = &out;
    inst.Err = &err;
    inst.now = [this] { return clock; };
    inst.sleep = [this](Context ctx, std::chrono::milliseconds d) -> asio::awaitable<bool> {
      slept.push_back(d);
      clock += d;
      co_return !ctx.done();
    };
    // The file system as far as the installer looks: only `files` exist.
    inst.pathExists = [this](const std::string& path) { return files.contains(path); };
    hardware.RAMBytes = 16 * GB;
  }

  // Makes systemd run here with the ollama unit in `dir`.
  void systemdUnit(const std::string& dir = "/etc/systemd/system") {
    files.insert("/run/systemd/system");
    files.insert(dir + "/ollama.service");
  }

  void answers(std::string text) { inst.In = text_input(std::move(text)); }

  int run(Options options) {
    auto code = harlune::test::run_async(io, inst.Run(Context::root(io.get_executor()), options), 60s);
    EXPECT_TRUE(code) << "Run did not finish";
    return code.value_or(-1);
  }

  template <class T>
  T await(asio::awaitable<T> task) {
    auto got = harlune::test::run_async(io, std::move(task), 60s);
    EXPECT_TRUE(got) << "did not finish";
    return got ? std::move(*got) : T{};
  }

  // Time the fake clock has moved.
  std::chrono::milliseconds waited() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock - std::chrono::steady_clock::time_point{});
  }

  asio::io_context io;
  harlune::test::FakeOllama ollama;
  std::shared_ptr<FakeExecutor> exec = std::make_shared<FakeExecutor>();
  std::map<std::string, std::string> vars;
  std::set<std::string> files;
  install::Hardware hardware;
  int hardwareProbes = 0;
  std::ostringstream out, err;
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::chrono::milliseconds> slept;
  Installer inst;
};

}  // namespace harlune::install::test
