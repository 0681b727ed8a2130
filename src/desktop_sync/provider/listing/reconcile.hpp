#pragma once
// Reconciliation: the listed folders brought in step with the file service, placeholders
// made, updated and removed, stray ones swept, matter folders renamed in place.
#include "desktop_sync/client/error.hpp"
#include "desktop_sync/provider/connection.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::desktop_sync {

// Every listed folder, parents first, brought in step with the file service. SessionExpired
// ends the pass; other failures of a folder are logged and the pass goes on.
std::expected<void, DesktopSyncError> refresh_all_folders(SyncRootShared& shared);
// One folder brought in step: placeholders created, updated and removed, matter folders
// renamed (root), the folder's listing and catalogue.json saved. Does nothing (success)
// for a folder that is not listed, busy, or changed by another thread meanwhile.
std::expected<void, DesktopSyncError> reconcile_folder(SyncRootShared& shared, std::string_view folder_id);
bool folder_unchanged(const SyncFolder& current, const SyncFolder& snapshot);
// Deletes in-sync placeholders of the folder that no expected name names; true when it
// deleted something. Never fails.
bool sweep_stray_placeholders(SyncRootShared& shared, const std::filesystem::path& folder,
                              const std::vector<std::string>& expected_names);
// Folders that catalogue.json does not list (their listing was not written yet when the
// program stopped) but that are populated on disk are listed again, and so are the
// populated folders below them, so that the map knows what the disk shows (a write-back
// taken up after a restart finds its folder). Run at connect, before other programs can
// look in; a folder the service cannot list now asks for its children when next looked into.
void reopen_unrecorded_folders(SyncRootShared& shared);
// Removes the placeholders of a folder's known children from disk, depth first.
std::expected<void, DesktopSyncError> remove_folder_subtree(SyncRootShared& shared, FolderMap& folders,
                                                            std::string_view folder_id);

}  // namespace quorvane::desktop_sync
