#pragma once
// Wall time and peak memory of one run of another tool, started directly: a shell in
// between would add its own start to the other side of a ratio.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
  long peak_rss_kb = 0;  // the tool's own peak resident set (getrusage's ru_maxrss)
};

// Runs args[0] (looked up in PATH) with standard input from `input` (or /dev/null) and its
// output discarded; ends the bench when the tool cannot start or fails.
inline SpawnFigures spawn_measured(std::vector<std::string> args, const std::string& input = "/dev/null") {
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
  rusage usage{};
  if (spawned == 0) ::wait4(pid, &status, 0, &usage);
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
  return {ms, usage.ru_maxrss};
}

inline double spawn_ms(std::vector<std::string> args, const std::string& input = "/dev/null") {
  return spawn_measured(std::move(args), input).ms;
}

}  // namespace bench
