#pragma once
// Wall time and peak memory of one run of another tool, started directly: a shell in
// between would add its own start to the other side of a ratio.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace bench {

struct SpawnFigures {
  double ms = 0;
  // The tool's peak resident set (VmHWM), sampled every 2 ms while it runs. Not wait4's
  // ru_maxrss: a process started by posix_spawn counts the parent's memory it shared
  // until its exec.
  long peak_rss_kb = 0;
};

inline long vm_hwm_kb(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
  std::fclose(f);
  return kb;
}

// Runs args[0] (looked up in PATH) with standard input from `input` (or /dev/null) and its
// output discarded; ends the bench when the tool cannot start or fails. With `sample`, its
// peak is sampled while the bench waits; without, the bench waits in the kernel, and the
// time carries no sampling of its own.
inline SpawnFigures spawn_measured(std::vector<std::string> args, const std::string& input = "/dev/null",
                                   bool sample = true) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int status = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  long peak = 0;
  if (spawned == 0 && !sample) ::waitpid(pid, &status, 0);
  if (spawned == 0 && sample) {
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      peak = std::max(peak, vm_hwm_kb(pid));
      ::usleep(2000);
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    std::fprintf(stderr, "%s failed (%s): %s < %s\n", args[0].c_str(),
                 spawned != 0 ? std::strerror(spawned) : ("status " + std::to_string(status)).c_str(), line.c_str(),
                 input.c_str());
    std::exit(1);
  }
  return {ms, peak};
}

inline double spawn_ms(std::vector<std::string> args, const std::string& input = "/dev/null") {
  return spawn_measured(std::move(args), input, false).ms;
}

}  // namespace bench
