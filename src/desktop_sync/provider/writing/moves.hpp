#pragma once
// Local renames and moves of synced items written back to the file service as metadata
// changes (new parent folder, new name), and the moves the service accepted that are not
// settled yet (PendingMove, connection.hpp): settling carries the change into the folder
// map, catalogue.json and the disk.
//
// Each change has a metadata record in <session data folder>/metadata, named by the
// SHA-256 of the change's key text and holding its operation id, so that sending the same
// change again carries the same operation id. A settled move deletes its record.
//
// Local paths are compared exactly (rules.hpp).
#include "common/text/uuid.hpp"
#include "desktop_sync/client/error.hpp"
#include "desktop_sync/client/records.hpp"
#include "desktop_sync/provider/connection.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::desktop_sync {

// The file id of the entry at path (itself, never a link's target), or none.
std::optional<std::uint64_t> file_index(SyncRootShared& shared, const std::filesystem::path& path);

// Whether a rename of a file within its folder may make a backup of it (side_files.hpp):
// such a rename is allowed as a local one, and the writer decides later what it was.
bool may_be_backup_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Holds the item for a local rename of its placeholder still to be decided (see
// PendingMove::undecided); an item already held (or with a move under way) stays as it is.
void hold_undecided_rename(SyncRootShared& shared, const std::string& id, const std::filesystem::path& target,
                           std::uint64_t file_id);
// Lets such a hold go (the writer has decided what the rename was).
void release_undecided_rename(SyncRootShared& shared, const std::string& id);
// Whether the entry with this file id is the new place of such a rename (a backup in the
// making, which its program may well delete).
bool is_undecided_rename(SyncRootShared& shared, std::uint64_t file_id);

// The key text of a change: ["item","baseMetadata","parent","name" or null,"displayName"],
// compact; InvalidData when a text is not UTF-8.
std::expected<std::string, DesktopSyncError> metadata_change_json(const MetadataRequest& request);
// A metadata record's content: a JSON string holding a UUID (any of its text forms).
std::optional<common::Uuid> parse_metadata_record(std::string_view text);

// Sends the move of item `id` from source to target to the file service and records it as
// pending. already_moved: the entry already stands at target (no test that target is free).
std::expected<void, DesktopSyncError> write_back_metadata(SyncRootShared& shared, std::string id,
                                                          std::filesystem::path source, std::filesystem::path target,
                                                          std::uint64_t file_id, bool already_moved);

// Settles the pending move of `id` (an empty id: the one with that file id and target)
// once the entry is at path, its target. Success also when there is nothing to settle.
std::expected<void, DesktopSyncError> apply_local_move(SyncRootShared& shared, std::string_view id,
                                                       const std::filesystem::path& path, std::uint64_t file_id);

// A pending move the session pass looks at.
struct DueMove {
  std::string id;
  std::filesystem::path source;
  std::filesystem::path target;
  std::uint64_t file_id = 0;
  std::chrono::steady_clock::time_point created;
};
// The moves recorded more than `age` before now, in id order.
std::vector<DueMove> collect_due_moves(const std::map<std::string, PendingMove>& moves,
                                       std::chrono::steady_clock::time_point now, std::chrono::nanoseconds age);

// The session pass's settling of moves whose completion never came: a move allowed but not
// carried out is carried out here; one whose entry is at its target is settled; one whose
// entry is in neither place, or that another entry at its target has kept from its place
// for kStuckMoveDues times the due age, is dropped with a warning (the next reconciliation
// takes the item from the service). Called under the DesktopSync lock. The first error
// ends it.
inline constexpr int kStuckMoveDues = 30;
std::expected<void, DesktopSyncError> retry_pending_moves(SyncRootShared& shared);

}  // namespace quorvane::desktop_sync
