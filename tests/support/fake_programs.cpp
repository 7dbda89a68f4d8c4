/*
 * Puts executable scripts into a temporary bin directory and looks at the processes they leave.
 * script() makes each run append a line to a file that runs() counts later. The process helpers
 * read /proc, and wait_no_children repeats that scan on the caller's io_context until no child is
 * left or the time is up.
 */
#include "support/fake_programs.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/async_test.hpp"

namespace harlune::test {

FakePrograms::FakePrograms() { dir_.write("bin/.keep", ""); }

void FakePrograms::raw(std::string_view name, std::string_view content) const {
  std::string rel = "bin/" + std::string(name);
  dir_.write(rel, content);
  // A failed chmod marks the test as failed but does not stop it.
  if (::chmod(dir_.file(rel).c_str(), 0755) != 0) ADD_FAILURE() << "chmod " << rel;
}

void FakePrograms::script(std::string_view name, std::string_view body) const {
  // The run is noted before `body` starts, so a script that fails or is killed later still counts.
  // The .runs file lies beside bin, not in it, and so stays off the PATH.
  raw(name, "#!/bin/sh\necho run >> '" + dir_.file(std::string(name) + ".runs") + "'\n" + std::string(body) + "\n");
}

int FakePrograms::runs(std::string_view name) const {
  std::string text = dir_.read(std::string(name) + ".runs");
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

int wait_for_pid(const std::string& file) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;) {
    // Opened afresh each round, because the file may not exist yet or may still be empty; both
    // count as not ready.
    std::ifstream f(file);
    int pid = 0;
    if (f >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

std::optional<ProcessState> process_state(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "42 (a (b)) S 7 42" the rest is " S 7 42": state S, parent 7, group 42.
  std::istringstream rest(stat.substr(close + 1));
  ProcessState st;
  rest >> st.state >> st.ppid >> st.pgrp;
  return st;
}

std::vector<int> child_processes() {
  std::vector<int> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  const long self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not wholly a number, such as "self".
    if (pid <= 0 || *end != '\0') continue;
    auto st = process_state(static_cast<int>(pid));
    // A process can vanish between the directory scan and this read; it then yields nullopt and is
    // left out.
    if (st && st->ppid == self) out.push_back(static_cast<int>(pid));
  }
  ::closedir(proc);
  return out;
}

bool wait_no_children(boost::asio::io_context& io, std::chrono::milliseconds limit) {
  auto poll = [](boost::asio::io_context& io) -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(io);
    for (;;) {
      if (child_processes().empty()) co_return true;
      timer.expires_after(std::chrono::milliseconds(10));
      // Waiting on a timer instead of sleeping lets other handlers on `io` run between scans,
      // including any that reap children. A zombie counts as a child until it is reaped.
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  };
  auto done = run_async(io, poll(io), limit);
  return done.value_or(false);
}

}  // namespace harlune::test
