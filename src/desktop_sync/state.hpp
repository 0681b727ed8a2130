#pragma once
// What every desktop-sync command and task shares: the state of pairing and the active
// session with its sync-root connection. Below the operations that use it, so that the
// module's start (mod) can sit above them all.
#include "common/sync.hpp"
#include "desktop_sync/client/session.hpp"
#include "desktop_sync/provider/sync_root_connection.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace quorvane::desktop_sync {

// Reached only through DesktopSync::inner's lock.
struct DesktopSyncRecord {
  std::optional<PendingPairing> pending;
  // session and connection are set, replaced and cleared together.
  std::optional<std::pair<Session, SyncRootConnection>> active;
};

struct DesktopSync {
  std::shared_ptr<common::PoisonMutex<DesktopSyncRecord>> inner =
      std::make_shared<common::PoisonMutex<DesktopSyncRecord>>();
};

}  // namespace quorvane::desktop_sync
