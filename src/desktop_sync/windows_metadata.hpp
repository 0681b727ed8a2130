#pragma once
// Local renames and moves written back as metadata changes, and the moves still pending.
#include "desktop_sync/mod.hpp"
#include "desktop_sync/windows.hpp"

#include <expected>

namespace app_lib::desktop_sync {

// Takes the connection's pending moves out and settles them in key order. (Poisoned
// pending-moves lock: InvalidData.) Called by the session pass under the DesktopSync lock.
std::expected<void, DesktopSyncError> retry_pending_moves(SyncRootShared& shared);

}  // namespace app_lib::desktop_sync
