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

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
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

// ---- the writer ------------------------------------------------------------------------------
// Every live connection has one writer thread. In cycles (WriteTimings::cycle) it gathers
// what other programs changed (the sync root's change notices), writes back renames of
// files that are no longer placeholders, then runs one local write pass: the journal is
// retried, and new files, new folders and edited documents of the listed writable folders
// become journal records, each with a copy of the file's bytes, and are sent at once.

// Failed attempts of one record and the moment before which it is not tried again.
struct RetryEntry {
  std::uint32_t attempts = 0;  // saturating
  std::chrono::steady_clock::time_point next_attempt{};
};
// By the record's operation (lower-case hyphenated text).
using RetryMap = std::map<std::string, RetryEntry>;

struct SettleEntry {
  Stamp stamp;
  std::chrono::steady_clock::time_point since;
};

// The writer thread's own state, kept for the life of the thread.
struct WriterState {
  std::filesystem::path journal_dir;  // the connection's recovery folder
  std::map<std::filesystem::path, SettleEntry> settling;
  RetryMap retries;
  // Set by the writer thread for a pass whose dirty folders name every folder other
  // programs changed since the last pass (the root tells every change, and no notice was
  // lost). Only then may the scan pass over quiet folders.
  bool notices_complete = false;
  // Folders whose last scan found every entry in a state that only a notice can change:
  // folder id to the path it was scanned at.
  std::map<std::string, std::filesystem::path> quiet;
};

// New path to old path of renames the notices reported, not yet settled.
using RenameCandidates = std::map<std::filesystem::path, std::filesystem::path>;

inline constexpr std::string_view kMovePending = "Desktop metadata move is pending";
inline constexpr std::string_view kProjectedPathOccupied = "Projected path is occupied";
inline constexpr std::string_view kNotListedYet = "Desktop written document is not listed yet";

// Names the scan never takes for new documents: the temporary and backup kinds other
// programs may delete and rename freely, and editors' lock files (".~lock.<name>#").
bool is_scan_temporary_name(std::string_view name);
// The wait after a failure when `previous` failures came before it: (2 << min(previous, 5)) units.
std::chrono::milliseconds retry_delay(std::uint32_t previous, std::chrono::milliseconds unit);
// A refusal that no retry can change: 400 to 499 other than 408 and 429.
bool blocks_job(const DesktopSyncError& error);

// One local write pass (the journal, then the scan of the listed writable folders).
std::expected<void, DesktopSyncError> process_local_writes(WriterState& state, SyncRootShared& shared,
                                                           const std::filesystem::path& root,
                                                           const std::vector<std::filesystem::path>& dirty_folders,
                                                           const RenameCandidates& renames);
// One record offered to the file service, with its retry bookkeeping: skipped while it
// waits; on failure it waits longer each time, or is marked blocked when refused for good.
void run_journal_job(RetryMap& retries, SyncRootShared& shared, const std::filesystem::path& root,
                     const std::filesystem::path& record, Job& job);
// One attempt: the folder made or the file written (or found unchanged), the record
// marked committed, the item made an in-sync placeholder, the record and its copy deleted.
std::expected<void, DesktopSyncError> apply_journal_job(SyncRootShared& shared, const std::filesystem::path& root,
                                                        const std::filesystem::path& record, Job& job);
// The written item brought to where the service places it, made its in-sync placeholder
// (in sync only when the file is still what was sent) and entered in the catalogue.
std::expected<void, DesktopSyncError> update_written_item(SyncRootShared& shared, const Job& job, const Item& item,
                                                          const std::optional<Listing>& children);
// Renames of files that are no longer placeholders, written back as metadata moves; a
// refused one is put back when that is safe. Settled entries leave the map.
void settle_rename_candidates(SyncRootShared& shared, RenameCandidates& renames);
// The writer's cycles; returns once the connection is no longer active.
void writer_loop(SyncRootShared& shared, const std::filesystem::path& root);

}  // namespace app_lib::desktop_sync
