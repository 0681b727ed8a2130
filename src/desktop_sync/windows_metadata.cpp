#include "desktop_sync/windows_metadata.hpp"

namespace app_lib::desktop_sync {

std::expected<void, DesktopSyncError> retry_pending_moves(SyncRootShared& shared) {
  auto moves = shared.pending_moves.lock();
  if (!moves) return std::unexpected(DesktopSyncError::invalid_data());
  // A move becomes pending only through the rename callback, which does not record any
  // yet: there is nothing to settle. Should one be there, it stays for the code that can
  // settle it rather than being dropped.
  return {};
}

}  // namespace app_lib::desktop_sync
