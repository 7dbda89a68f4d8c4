// Fake GPU tools for the metrics tests: small shell scripts in a temporary
// bin directory that is the only entry of the PATH the code under test sees.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

#include "metrics/run_tool.hpp"
#include "protocol/messages.hpp"
#include "support/fake_programs.hpp"

namespace harlune::protocol {
// Readable GPU records in test failures.
inline void PrintTo(const GPU& g, std::ostream* os) {
  *os << "{" << g.Name << ", " << g.Util << "%, " << g.VRAMUsedBytes << "/" << g.VRAMTotalBytes << "}";
}
}  // namespace harlune::protocol

namespace harlune::metrics::test {

using harlune::test::child_processes;
using harlune::test::TempDir;
using harlune::test::wait_no_children;

class FakeTools : public harlune::test::FakePrograms {
 public:
  // Options that find only the fake tools; a generous limit for tools that
  // are expected to finish.
  ToolOptions options(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    ToolOptions o;
    std::string path = bin();
    o.env = [path](std::string_view name) { return name == "PATH" ? path : std::string(); };
    o.timeout = timeout;
    return o;
  }
};

}  // namespace harlune::metrics::test
