// Fake outside programs for tests: small shell scripts in a temporary bin
// directory that code under test finds through a PATH naming only that
// directory. Also: this process's children, to check nothing is left behind.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace harlune::test {

class FakePrograms {
 public:
  FakePrograms();

  // Writes bin/<name>: "#!/bin/sh", a line that counts the run, then `body`.
  void script(std::string_view name, std::string_view body) const;
  // Writes bin/<name> with exactly `content`, executable.
  void raw(std::string_view name, std::string_view content) const;
  // A script body that prints `text` as it stands.
  static std::string prints(std::string_view text) { return "cat <<'END_OF_TEXT'\n" + std::string(text) + "END_OF_TEXT"; }
  // How often the script <name> ran.
  int runs(std::string_view name) const;

  // The bin directory, to be the whole PATH.
  std::string bin() const { return dir_.file("bin"); }
  // An environment lookup whose PATH is bin() and that knows nothing else.
  std::string env(std::string_view name) const { return name == "PATH" ? bin() : std::string(); }

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// Waits for a (fake) program to write its process id to `file`; -1 when
// none appeared within 20 seconds.
int wait_for_pid(const std::string& file);

// What /proc says of a process.
struct ProcessState {
  char state = '?';  // 'R', 'S', 'Z' (a zombie waiting for its parent), ...
  long ppid = -1;    // its parent
  long pgrp = -1;    // its process group
};
// nullopt when there is no process `pid`.
std::optional<ProcessState> process_state(int pid);

// The ids of this process's child processes, zombies included.
std::vector<int> child_processes();

// Runs `io` until this process has no children left or `limit` passes.
// True when none are left.
bool wait_no_children(boost::asio::io_context& io, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace harlune::test
