// Fake GPU tools for the metrics tests: small shell scripts in a temporary
// bin directory that is the only entry of the PATH the code under test sees.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/run_tool.hpp"
#include "protocol/messages.hpp"
#include "support/temp_dir.hpp"

namespace harlune::protocol {
// Readable GPU records in test failures.
inline void PrintTo(const GPU& g, std::ostream* os) {
  *os << "{" << g.Name << ", " << g.Util << "%, " << g.VRAMUsedBytes << "/" << g.VRAMTotalBytes << "}";
}
}  // namespace harlune::protocol

namespace harlune::metrics::test {

using harlune::test::TempDir;

class FakeTools {
 public:
  FakeTools();

  // Writes bin/<name>: "#!/bin/sh", a line that counts the run, then `body`.
  void script(std::string_view name, std::string_view body) const;
  // Writes bin/<name> with exactly `content`, executable.
  void raw(std::string_view name, std::string_view content) const;
  // A script body that prints `text` as it stands.
  static std::string prints(std::string_view text) { return "cat <<'END_OF_TEXT'\n" + std::string(text) + "END_OF_TEXT"; }
  // How often the script <name> ran.
  int runs(std::string_view name) const;

  // Options that find only the fake tools; a generous limit for tools that
  // are expected to finish.
  ToolOptions options(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// The ids of this process's child processes, zombies included.
std::vector<int> child_processes();

// Runs `io` until this process has no children left or `limit` passes.
// True when none are left.
bool wait_no_children(boost::asio::io_context& io, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace harlune::metrics::test
