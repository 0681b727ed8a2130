#pragma once
// Opening a synced item: the local path of a document (its placeholders made where
// missing), and the desktop's handler given a file only when it cannot start a program.
#include "desktop_sync/client/error.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/sync_root_connection.hpp"

#include <expected>
#include <filesystem>
#include <string_view>

namespace quorvane::desktop_sync {

// The local path of the document's placeholder ("document:" + document_id), with the
// placeholders of it and of its folders created where missing. Opens nothing.
std::expected<std::filesystem::path, DesktopSyncError> ensure_document_path(const SyncRootConnection& connection,
                                                                           std::string_view document_id);
// Opens a path of the sync root with the desktop's default handler (the environment's
// opener), a file placeholder fully fetched first. A file that could start a program (an
// executable, a script, a launcher or installer by its name or its first bytes) and
// anything that is neither a file nor a folder is never handed to a handler: its folder
// is opened instead, with the item in it.
std::expected<void, DesktopSyncError> open_synced_item(SyncRootShared& shared, const std::filesystem::path& path);
// Whether a file of this name, execute bit and first bytes could start a program when opened.
bool could_start_a_program(std::string_view name, bool executable, std::string_view head);

}  // namespace quorvane::desktop_sync
