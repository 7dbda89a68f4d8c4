#include "base/process_tree.hpp"

#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace harlune::proc {

namespace {

// The parent of process `pid` from /proc/<pid>/stat ("pid (comm) state
// ppid ..."; comm may hold spaces and parentheses); -1 when it is gone.
int parent_of(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  char state = '?';
  int ppid = -1;
  rest >> state >> ppid;
  return rest ? ppid : -1;
}

// Every process of the system with its parent.
std::vector<std::pair<int, int>> process_table() {
  std::vector<std::pair<int, int>> table;
  DIR* dir = ::opendir("/proc");
  if (!dir) return table;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const int ppid = parent_of(static_cast<int>(pid));
    if (ppid >= 0) table.emplace_back(static_cast<int>(pid), ppid);
  }
  ::closedir(dir);
  return table;
}

}  // namespace

void kill_tree(int pid) {
  if (pid <= 0) return;
  std::set<int> tree{pid};
  ::kill(pid, SIGSTOP);
  // A stopped process cannot fork, so once a pass adds nobody the tree is
  // complete; a child listed before its parent was found joins a pass later.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [child, parent] : process_table()) {
      if (!tree.contains(parent) || tree.contains(child)) continue;
      ::kill(child, SIGSTOP);
      tree.insert(child);
      grew = true;
    }
  }
  for (int member : tree) ::kill(member, SIGKILL);
}

}  // namespace harlune::proc
