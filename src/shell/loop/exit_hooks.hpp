#pragma once
// Work that must still happen when the process ends: the exit path ends with _exit (no
// destructors, no atexit), so what has to be released outside the process (a mount, for
// one) registers here. Hooks run once, in the reverse order of registration, on the
// thread that ends the process; each must be quick, or wait only within a bound of its own,
// and must not wait for other threads of the process.
#include <functional>

namespace quorvane::shell {
void add_exit_hook(std::function<void()> hook);
// Runs the hooks (once; later calls do nothing).
void run_exit_hooks();
}  // namespace quorvane::shell
