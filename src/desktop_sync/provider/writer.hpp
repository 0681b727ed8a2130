#pragma once
// The writer: every live connection has one writer thread. In cycles (WriteTimings::cycle)
// it gathers what other programs changed (the sync root's change notices), writes back
// renames of files that are no longer placeholders, then runs one local write pass: the
// journal is retried, and new files, new folders and edited documents of the listed
// writable folders become journal records, each with a copy of the file's bytes, and are
// sent at once.
#include "desktop_sync/api_records.hpp"
#include "desktop_sync/error.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/write_back.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace app_lib::desktop_sync {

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

// One local write pass (the journal, then the scan of the listed writable folders).
std::expected<void, DesktopSyncError> process_local_writes(WriterState& state, SyncRootShared& shared,
                                                           const std::filesystem::path& root,
                                                           const std::vector<std::filesystem::path>& dirty_folders,
                                                           const RenameCandidates& renames);
// Renames of files that are no longer placeholders, written back as metadata moves; a
// refused one is put back when that is safe. Settled entries leave the map.
void settle_rename_candidates(SyncRootShared& shared, RenameCandidates& renames);
// The writer's cycles; returns once the connection is no longer active.
void writer_loop(SyncRootShared& shared, const std::filesystem::path& root);
// The writer thread of a live connection: writer_loop, then SyncRootShared::writer told
// that it ended.
void desktop_sync_writer_thread(std::filesystem::path root, std::shared_ptr<SyncRootShared> shared);

}  // namespace app_lib::desktop_sync
