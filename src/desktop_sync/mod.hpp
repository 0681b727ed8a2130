#pragma once
// The module's top: whether a session is active, and the start of the session task.
#include "desktop_sync/state.hpp"

namespace quorvane::shell {
class App;
}

namespace quorvane::desktop_sync {

bool is_desktop_sync_active(const DesktopSync& state);
void start_desktop_sync(const DesktopSync& state, shell::App& app);

}  // namespace quorvane::desktop_sync
