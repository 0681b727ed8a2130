#pragma once
// The placeholders of the sync root: creating, updating, removing and converting them, and
// the edit guard that keeps a file whose edit is not journaled from being removed. Every
// item the sync root shows is a placeholder whose identity is the item's node id, and for
// a file also "|" and its revision (rules.hpp). The sync root goes through SyncRootShared::root().
#include "desktop_sync/client/error.hpp"
#include "desktop_sync/client/records.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/root.hpp"
#include "platform/sync_root/sync_root.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::desktop_sync {

// What the sync root needs to create the item's placeholder. A file listed without a
// size, or with 0 or less, gets a length that is not known: its content sets it.
platform::PlaceholderSpec placeholder_spec(const Item& item);
std::vector<platform::PlaceholderSpec> build_placeholder_infos(const std::vector<const Item*>& items);

// Per file item, when its local entry was first found missing (SyncFolder::first_seen).
using FirstSeen = std::map<std::string, std::chrono::steady_clock::time_point>;
// How long a listed file may be missing before its placeholder is made again.
inline constexpr std::chrono::seconds kMissingFileGrace{10};

std::expected<void, DesktopSyncError> create_placeholder(SyncRootShared& shared, const std::filesystem::path& parent,
                                                         const Item& item);
// Brings the placeholder at `local` to `item` (created when there is no previous item);
// true when something changed on disk. Folders are never updated here. A new revision
// dehydrates the file, unless it holds changes not in sync (refused: an error), and
// never turns another item's placeholder into this one's.
std::expected<bool, DesktopSyncError> update_placeholder(SyncRootShared& shared, const std::filesystem::path& parent,
                                                         const std::filesystem::path& local, const Item* previous,
                                                         const Item& item, FirstSeen& first_seen);
// Removes `local` when it is still the item's own placeholder, or a plain file whose edit
// the journal holds. Success also means "nothing there to remove" or "not the item's".
std::expected<void, DesktopSyncError> remove_placeholder(SyncRootShared& shared, const std::filesystem::path& local,
                                                         const Item& item);
// Makes a written-back local file or folder the item's placeholder (or gives an existing
// placeholder the item's identity); in sync only with `mark`.
std::expected<void, DesktopSyncError> convert_to_placeholder(SyncRootShared& shared, const std::filesystem::path& local,
                                                             const Item& item, std::uint32_t state, bool mark);
// The folder asks for its children again when next looked into.
std::expected<void, DesktopSyncError> enable_population(SyncRootShared& shared, const std::filesystem::path& folder);
// The placeholder state bits of the entry at path (never fetches).
std::expected<std::uint32_t, DesktopSyncError> placeholder_state(SyncRootShared& shared,
                                                                 const std::filesystem::path& path);

// The edit guard: the local file, open and kept from writers, when the journal holds an
// identical copy of it; otherwise LocalProvider "Local edit has not been preserved".
std::expected<ProviderFile, DesktopSyncError> ensure_edit_preserved(SyncRootShared& shared,
                                                                    const std::filesystem::path& local,
                                                                    std::string_view item_id);

inline constexpr std::string_view kEditNotPreserved = "Local edit has not been preserved";

}  // namespace quorvane::desktop_sync
