/*
 * Collects hooks in one process-wide list behind a mutex, then empties it and calls them, newest
 * first.
 */
#include "shell/loop/exit_hooks.hpp"

#include <mutex>
#include <vector>

namespace quorvane::shell {
namespace {
std::mutex& hooks_mu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::function<void()>>& hooks() {  // guarded by hooks_mu()
  static std::vector<std::function<void()>> list;
  return list;
}
}  // namespace

void add_exit_hook(std::function<void()> hook) {
  std::lock_guard l(hooks_mu());
  hooks().push_back(std::move(hook));
}

void run_exit_hooks() {
  std::vector<std::function<void()>> list;
  {
    std::lock_guard l(hooks_mu());
    // Emptied under the lock but run outside it, so a hook may call add_exit_hook without
    // deadlock.
    list.swap(hooks());
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)();
}
}  // namespace quorvane::shell
