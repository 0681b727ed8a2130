#pragma once
// Interim: reconciliation, finding a document's path and opening a synced item, until the
// placeholder code provides them.
#include "desktop_sync/windows.hpp"
#include "platform/opener.hpp"

#include <expected>
#include <filesystem>
#include <string_view>

namespace app_lib::desktop_sync {
std::expected<void, DesktopSyncError> refresh_all_folders(SyncRootShared& shared);
std::expected<std::filesystem::path, DesktopSyncError> ensure_document_path(const SyncRootConnection& connection,
                                                                            std::string_view document_id);
std::expected<void, DesktopSyncError> open_synced_item(const std::filesystem::path& path, platform::Opener& opener);
}  // namespace app_lib::desktop_sync
