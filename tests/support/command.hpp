#pragma once
// Runs a program in a process of its own and collects what it printed: what tests use to
// make system calls against a mount from outside the process that serves it.
#include "support/eventually.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace quorvane::testsupport {
struct CommandResult {
  int status = -1;  // exit status; -1 when it did not end in time or was killed
  std::string out, err;
  bool ok() const { return status == 0; }
};
// argv[0] is looked up in PATH. Waits at most `bound`; a program still running is killed.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = {},
                          std::chrono::milliseconds bound = kEventBound);
}  // namespace quorvane::testsupport
