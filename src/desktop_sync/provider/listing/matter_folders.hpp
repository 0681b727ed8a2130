#pragma once
// Matter folders (the sync root's "matter:" children) follow a new name on the file
// service by being renamed in place, never removed and made again, so their populated
// subfolders, fetched documents and local edits stay inside them. Used by the root's
// reconciliation.
#include "desktop_sync/client/error.hpp"
#include "desktop_sync/client/records.hpp"
#include "desktop_sync/provider/connection.hpp"

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::desktop_sync {

// ".quorvane-move-" and the UUID after "matter:" in its canonical form; none when the id
// holds no readable UUID.
std::optional<std::string> matter_temporary_name(std::string_view matter_id);

// Matter identity to the names of the root's folders that carry it (several when more than
// one folder carries the same identity).
using MatterPaths = std::map<std::string, std::vector<std::string>>;
std::expected<MatterPaths, DesktopSyncError> scan_matter_folders(SyncRootShared& shared,
                                                                 const std::filesystem::path& root);
// Records that the working item's folder is now called new_name: its name and the paths of
// its folder entry and of every entry below it. False when the name was already that.
bool rebase_matter_folder(const std::filesystem::path& root, FolderMap& folders, Item& working_item,
                          std::string_view new_name);
// Renames the root's matter folders to the names of fresh_items (through a temporary name
// where two or more trade names), never over anything; updates working items and folder
// paths for every rename done. True when something changed.
bool rename_matter_folders(SyncRootShared& shared, const std::filesystem::path& root, const ItemMap& fresh_items,
                           ItemMap& working, FolderMap& folders, MatterPaths matter_paths);

}  // namespace quorvane::desktop_sync
