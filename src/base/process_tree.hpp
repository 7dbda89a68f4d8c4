// Stopping a program together with every process it started.
#pragma once

namespace harlune::proc {

// Kills `pid` and every process descended from it (SIGKILL). A program run
// through a shell ("sh -c 'curl ... | sh'") leaves its real work to
// children, which outlive a kill of the shell alone. The tree is frozen first
// (SIGSTOP, passing over the process table until a whole pass finds no new
// member), so nothing in it can start another process and slip away
// meanwhile. The processes stay where they are (in the caller's process
// group, on its terminal); only what descends from `pid` is touched.
// Linux reads the tree from /proc; without it only `pid` is killed.
void kill_tree(int pid);

}  // namespace harlune::proc
