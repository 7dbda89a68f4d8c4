// Running a short-lived outside program and capturing what it prints, on
// the event loop, with a time limit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/env.hpp"

namespace harlune::metrics {

struct ToolOptions {
  // Environment lookup that supplies PATH for finding the program.
  EnvLookup env = process_env;
  // A program still running after this is killed and counts as failed.
  std::chrono::milliseconds timeout{2000};
  // Standard output kept; anything beyond is read and dropped, so a
  // talkative program can neither block nor flood memory.
  std::size_t maxOutput = 1 << 20;
};

// Runs `program`, looked up on PATH, with `args`; standard input and error
// go to /dev/null, standard output is captured. Returns the output when the
// program exited with status 0 before the time limit and before `ctx`
// ended; nullopt when it is missing, cannot start, fails, or runs too long.
// A program that outlives its limit (or `ctx`) is killed; it is reaped in
// the background, so the loop never blocks on a process that is slow to die.
asio::awaitable<std::optional<std::string>> run_tool(Context ctx, std::string program, std::vector<std::string> args,
                                                     ToolOptions options);

}  // namespace harlune::metrics
