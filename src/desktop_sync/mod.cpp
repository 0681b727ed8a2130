/*
 * Tells whether a desktop-sync session is active and starts the recurring session pass, both on
 * the same shared state, whose lock a pass may hold across a network request.
 */
#include "desktop_sync/mod.hpp"

#include "common/seams.hpp"
#include "desktop_sync/commands.hpp"
#include "desktop_sync/mod_session.hpp"
#include "shell/loop/app.hpp"

namespace quorvane::desktop_sync {

bool is_desktop_sync_active(const DesktopSync& state) {
  std::optional<common::PoisonMutex<DesktopSyncRecord>::Guard> guard;
  // The question must not wait for that lock, so a lock that is busy or poisoned counts as active.
  switch (state.inner->try_lock(guard)) {
    case common::PoisonMutex<DesktopSyncRecord>::TryResult::Busy:
    case common::PoisonMutex<DesktopSyncRecord>::TryResult::Poisoned: return true;
    case common::PoisonMutex<DesktopSyncRecord>::TryResult::Acquired: break;
  }
  return (*guard)->active.has_value();
}

void start_desktop_sync(const DesktopSync& state, shell::App& app) {
  auto services = program_services(app);
  // Without resolved folders no pass could work, so the task is not started at all.
  if (!services) return;
  // The test build may shorten the period, so that tests see more than the first pass.
  SteadyClock::duration period = kSessionInterval;
  if (auto ms = common::test_seam_ms("SESSION_INTERVAL_MS")) period = *ms;
  shell::Runtime& runtime = app.runtime();
  TaskLoopHost host{
      .now = [] { return SteadyClock::now(); },
      .after = [&runtime](SteadyClock::duration delay, std::function<void()> f) { runtime.after(delay, std::move(f)); },
      .blocking = [&runtime](std::function<void()> job) { runtime.spawn_waiting(std::move(job)); },
  };
  desktop_sync_task_loop(std::move(host), period,
                         [state, s = std::move(*services)] { return verify_desktop_session(state, s); });
}

}  // namespace quorvane::desktop_sync
