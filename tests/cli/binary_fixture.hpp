// End-to-end tests run the built harlune binary with HOME and
// HARLUNE_CONFIG_DIR inside a temporary directory and an environment of the
// test's choosing.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace harlune::cli {

class BinaryTest : public ::testing::Test {
 protected:
  // The child's environment: HOME, HARLUNE_CONFIG_DIR and PATH, plus
  // `extraEnv` ("NAME=value"; later entries win, an empty value unsets).
  std::vector<std::string> environment(const std::vector<std::string>& extraEnv) const {
    std::map<std::string, std::string> vars{
        {"HOME", tmp.file("home")}, {"HARLUNE_CONFIG_DIR", configDir()}, {"PATH", "/usr/bin:/bin"}};
    for (const std::string& entry : extraEnv) {
      size_t eq = entry.find('=');
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    std::vector<std::string> env;
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
    return env;
  }
  test::RunOptions options(const std::vector<std::string>& extraEnv) const {
    return test::RunOptions{.env = environment(extraEnv), .cwd = tmp.path()};
  }

  // Runs harlune to its end.
  test::RunResult harlune(std::vector<std::string> args, std::vector<std::string> extraEnv = {},
                          std::optional<std::string> input = std::nullopt) {
    test::RunOptions opts = options(extraEnv);
    opts.input = std::move(input);
    test::RunResult r = test::run_binary(HARLUNE_BINARY, args, opts);
    EXPECT_EQ(r.spawnError, "");
    EXPECT_FALSE(r.timedOut) << ::testing::PrintToString(args);
    return r;
  }
  // Starts harlune and leaves it running.
  std::unique_ptr<test::RunningBinary> launch(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    return std::make_unique<test::RunningBinary>(HARLUNE_BINARY, args, options(extraEnv));
  }

  std::string configDir() const { return tmp.file("cfg"); }
  std::string configPath() const { return tmp.file("cfg/config.json"); }
  bool configExists() const { return test::file_mode(configPath()).has_value(); }

  test::TempDir tmp;
};

}  // namespace harlune::cli
