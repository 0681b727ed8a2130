#pragma once
// What every desktop-sync command and task shares: the state of pairing and the active
// session with its sync-root connection.
#include "common/sync.hpp"
#include "desktop_sync/error.hpp"
#include "desktop_sync/session.hpp"
#include "desktop_sync/provider/sync_root_connection.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace shell {
class App;
}

namespace app_lib::desktop_sync {

struct DesktopSyncRecord {
  std::optional<PendingPairing> pending;
  // session and connection are set, replaced and cleared together.
  std::optional<std::pair<Session, SyncRootConnection>> active;
};

struct DesktopSync {
  std::shared_ptr<common::PoisonMutex<DesktopSyncRecord>> inner =
      std::make_shared<common::PoisonMutex<DesktopSyncRecord>>();
};

bool is_desktop_sync_active(const DesktopSync& state);
void start_desktop_sync(const DesktopSync& state, shell::App& app);

}  // namespace app_lib::desktop_sync
