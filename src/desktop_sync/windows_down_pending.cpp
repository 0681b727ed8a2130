/*
 * Only opening an item does real work here; the refresh just tests the active flag, and the path
 * lookup always returns an error.
 */
#include "desktop_sync/windows_down_pending.hpp"

namespace app_lib::desktop_sync {

std::expected<void, DesktopSyncError> refresh_all_folders(SyncRootShared& shared) {
  // Success means only that the connection was active at this load.
  if (!shared.is_active.load()) return std::unexpected(DesktopSyncError::session_expired());
  return {};
}

std::expected<std::filesystem::path, DesktopSyncError> ensure_document_path(const SyncRootConnection&,
                                                                            std::string_view) {
  return std::unexpected(DesktopSyncError::local_message("Could not open the synced item"));
}

std::expected<void, DesktopSyncError> open_synced_item(const std::filesystem::path& path, platform::Opener& opener) {
  // The opener's own error becomes the local message.
  if (auto r = opener.open(path.string()); !r) return std::unexpected(DesktopSyncError::local_message(r.error()));
  return {};
}

}  // namespace app_lib::desktop_sync
