#pragma once
// The writer: every live connection has one writer thread. In cycles (WriteTimings::cycle)
// it gathers what other programs changed (the sync root's change notices), writes back
// renames of files that are no longer placeholders, then runs one local write pass: the
// journal is retried, and new files, new folders and edited documents of the listed
// writable folders become journal records, each with a copy of the file's bytes, and are
// sent at once.
#include "desktop_sync/client/error.hpp"
#include "desktop_sync/client/records.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/writing/journal_renames.hpp"
#include "desktop_sync/provider/writing/write_back.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::desktop_sync {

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
  // folder id to the path it was scanned at (its text: a path's parts would cost more).
  std::map<std::string, std::string> quiet;
};

// A rename another program made that the writer has yet to settle, by its new path.
struct RenameCandidate {
  RenameCandidate() = default;
  // A rename of whatever entry is at the new path.
  RenameCandidate(std::filesystem::path old_path) : from(std::move(old_path)) {}  // NOLINT: implicit on purpose
  std::filesystem::path from;  // where the entry was first (a chain of renames is one)
  std::uint64_t file_id = 0;   // 0: not known
  bool placeholder = false;    // a placeholder when it was renamed
  bool directory = false;
  std::string identity;        // its placeholder identity then
  std::chrono::steady_clock::time_point since{};  // when it was (last) renamed
  std::uint64_t seq = 0;       // its record in the rename journal
  // Write-backs of it that failed in a row, and when it is tried again (the journal's
  // waits: 2, 4, ... 64 retry units).
  std::uint32_t failures = 0;
  std::chrono::steady_clock::time_point next_try{};
};
using RenameCandidates = std::map<std::filesystem::path, RenameCandidate>;

// Takes up recorded renames: each becomes a candidate, and one that carries an entry on
// from where an earlier candidate left it is joined to it (the entry moved from the first
// place to the last). A local rename of a placeholder to a name that may be its backup
// holds its item until it is settled.
void add_rename_candidates(SyncRootShared& shared, RenameCandidates& renames, std::vector<RecordedRename> recorded);
// The candidates as the rename journal keeps them.
std::vector<RecordedRename> open_renames(const RenameCandidates& renames);

// One local write pass (the journal, then the scan of the listed writable folders).
std::expected<void, DesktopSyncError> process_local_writes(WriterState& state, SyncRootShared& shared,
                                                           const std::filesystem::path& root,
                                                           const std::vector<std::filesystem::path>& dirty_folders,
                                                           const RenameCandidates& renames);
// What other programs' renames mean, decided from what the root holds:
//  - a file renamed in its folder to a name that may be its backup, while a new entry takes
//    its old name (within the settle time), is a save in place: the document keeps its name
//    and identity (the new entry is its new content), and the renamed file is a backup that
//    stays local, with all its bytes, never sent;
//  - such a rename to a side file's name that nothing follows also leaves a local backup;
//  - any other rename of a document's file is written back as a metadata move (a refused
//    one is put back when that is safe); placeholders' other renames were written back by
//    the rename callbacks before they were made;
//  - a new file that was journaled but never sent, renamed before it was sent, is taken
//    afresh at its new place (a document's name there makes it that document's new
//    content), so no document is ever made under the name it left.
// Settled entries leave the map.
void settle_rename_candidates(SyncRootShared& shared, RenameCandidates& renames);
// The writer's cycles; returns once the connection is no longer active.
void writer_loop(SyncRootShared& shared, const std::filesystem::path& root);
// The writer thread of a live connection: writer_loop, then SyncRootShared::writer told
// that it ended.
void desktop_sync_writer_thread(std::filesystem::path root, std::shared_ptr<SyncRootShared> shared);

}  // namespace quorvane::desktop_sync
