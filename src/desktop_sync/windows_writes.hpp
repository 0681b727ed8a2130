#pragma once
// The write journal: one record file per local write that still has to reach the file
// service (or that it refused), with a copy of the file's bytes beside it. Records live in
// the identity's recovery folder (windows.hpp); they are replaced only by atomic moves,
// and the folder is flushed after each, so neither a reader nor a power loss ever meets a
// half-written or undone record.
//
// Files of the folder: <operation>.json (a record the writer runs), <operation>.recovery
// (a record set aside for the recovery commands), <operation>.bytes (the content copy of
// either), ".tmp" and 6 random letters or digits (being written).
#include "common/uuid.hpp"
#include "desktop_sync/api_records.hpp"
#include "desktop_sync/mod.hpp"
#include "desktop_sync/windows.hpp"
#include "platform/sync_root.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_lib::desktop_sync {

// One record. Written as compact JSON with the members in this order.
struct Job {
  common::Uuid operation;
  std::filesystem::path path;  // the local file or folder in the sync root
  std::string parent;          // node id of its folder
  WriteTarget target;
  Stamp stamp;
  bool directory = false;
  bool blocked = false;
  std::optional<common::Uuid> case_id;
  std::optional<WriteResult> committed;
  bool operator==(const Job&) const = default;
};

// The byte form; InvalidData when the path is not valid UTF-8 text.
std::expected<std::string, DesktopSyncError> serialize_job(const Job& job);
// nullopt for a record that does not decode.
std::optional<Job> parse_job(std::string_view text);

// Records larger than this are not read (a record is a few hundred bytes).
inline constexpr std::size_t kMaxJobRecordBytes = 1 << 20;

// The record path with the extension "bytes".
std::filesystem::path content_copy_path(const std::filesystem::path& record);
// The text after the last "." of the name; none when the only "." is the first character.
std::optional<std::string> file_extension(const std::filesystem::path& path);

// Replaces the record at `record` atomically.
std::expected<void, DesktopSyncError> write_job(const std::filesystem::path& record, const Job& job);
// Every decodable record of folder ("json" and "recovery" files), in listing order.
std::expected<std::vector<std::pair<std::filesystem::path, Job>>, DesktopSyncError> scan_journal(
    const std::filesystem::path& folder);
// Re-derives the job's parent and path from the folder map; true when they changed.
std::expected<bool, DesktopSyncError> relocate_job(Job& job, SyncRootShared& shared);
// Whether the listing holds the name, compared in full Unicode lower case.
bool listing_has_name(const Listing& listing, std::string_view name);
// The edit guard: the local file, open and kept from writers, when the journal holds an
// identical copy of it; otherwise LocalProvider "Local edit has not been preserved".
std::expected<std::unique_ptr<platform::SyncFile>, DesktopSyncError> ensure_edit_preserved(
    SyncRootShared& shared, const std::filesystem::path& local, std::string_view item_id);

inline constexpr std::string_view kEditNotPreserved = "Local edit has not been preserved";

}  // namespace app_lib::desktop_sync
