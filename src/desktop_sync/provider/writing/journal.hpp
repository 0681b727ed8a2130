#pragma once
// The write journal: one record file per local write that still has to reach the file
// service (or that it refused), with a copy of the file's bytes beside it. Records live in
// the identity's recovery folder (locations.hpp); they are replaced only by atomic moves,
// and the folder is flushed after each, so neither a reader nor a power loss ever meets a
// half-written or undone record.
//
// Files of the folder: <operation>.json (a record the writer runs), <operation>.recovery
// (a record set aside for the recovery commands), <operation>.bytes (the content copy of
// either), ".tmp" and 6 random letters or digits (being written).
#include "common/text/uuid.hpp"
#include "desktop_sync/client/error.hpp"
#include "desktop_sync/client/records.hpp"
#include "desktop_sync/client/session.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/sync_root_connection.hpp"
#include "platform/sync_root/sync_root.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::desktop_sync {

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

// The stamp of an entry as records keep it.
Stamp stamp_of(const platform::EntryInfo& info);

// The format of the records this program writes, named first in each ("version"). A record
// without one is of this format: it was written before records named theirs.
inline constexpr std::int64_t kJobFormatVersion = 1;

// Why a record's bytes give no job.
struct JobUnread {
  enum class Why { Undecodable, UnknownVersion };
  Why why = Why::Undecodable;
  // UnknownVersion: the "version" member as the record has it (JSON text, cut short).
  std::string version;
};

// The byte form; InvalidData when the path is not valid UTF-8 text.
std::expected<std::string, DesktopSyncError> serialize_job(const Job& job);
// A record of another format than kJobFormatVersion is not read beyond its version: its
// other members may mean something else there.
std::expected<Job, JobUnread> decode_job(std::string_view text);
// decode_job's job; nullopt for a record that does not decode or is of another version.
std::optional<Job> parse_job(std::string_view text);

// Records larger than this are not read (a record is a few hundred bytes).
inline constexpr std::size_t kMaxJobRecordBytes = 1 << 20;

// The record path with the extension "bytes".
std::filesystem::path content_copy_path(const std::filesystem::path& record);
// The text after the last "." of the name; none when the only "." is the first character.
std::optional<std::string> file_extension(const std::filesystem::path& path);

// Replaces the record at `record` atomically; with flush_folder false the caller flushes
// the folder itself before the record is relied on (one flush for many new records).
std::expected<void, DesktopSyncError> write_job(const std::filesystem::path& record, const Job& job,
                                                bool flush_folder = true);
// Every decodable record of folder ("json" and "recovery" files), in listing order.
std::expected<std::vector<std::pair<std::filesystem::path, Job>>, DesktopSyncError> scan_journal(
    const std::filesystem::path& folder);
// Re-derives the job's parent and path from the folder map; true when they changed.
std::expected<bool, DesktopSyncError> relocate_job(Job& job, SyncRootShared& shared);

// ---- recovery records -------------------------------------------------------------------------
// Records the service refused, and edits set aside, as the recovery commands list them.

struct RecoveryEntry {
  std::string name;
  std::filesystem::path content_path;
  std::string parent;
  common::Uuid operation;
  std::optional<common::Uuid> document_id;
  std::optional<common::Uuid> case_id;
  bool blocked = false;
  // For a Replace target: the revision the edit was made on (none when it is no UUID).
  std::optional<common::Uuid> base_revision;
};

// Creates the identity's recovery folder and moves into it the records of the older
// journal folder (session data folder, "writes").
std::expected<std::filesystem::path, DesktopSyncError> prepare_session_dirs(const Session& session,
                                                                            const std::filesystem::path& data_dir,
                                                                            const std::filesystem::path& session_data_dir);
std::expected<std::vector<RecoveryEntry>, DesktopSyncError> list_recoveries(const SyncRootConnection& connection);
std::expected<void, DesktopSyncError> unblock_recovery(const SyncRootConnection& connection,
                                                       const common::Uuid& operation, const WriteResult& result);

}  // namespace quorvane::desktop_sync
