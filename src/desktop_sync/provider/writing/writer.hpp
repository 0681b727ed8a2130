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
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::desktop_sync {

struct SettleEntry {
  Stamp stamp;
  std::chrono::steady_clock::time_point since;
};

// A record a scan wrote, with the confirmed write's record it carries on from, if any.
struct JournaledRecord {
  std::filesystem::path record;
  Job job;
  std::optional<std::pair<std::filesystem::path, Job>> superseded;
};

// A folder as its last scan left it: the path it was scanned at (its text: a path's parts
// would cost more) and the entries it left in a state that may change without a notice
// (a change not settled yet, one waiting for a move, a rename, a record or a listing);
// every other entry was in a state that only a notice can change.
struct ScannedFolder {
  std::string path;
  std::set<std::string> unsettled;
};

// The writer thread's own state, kept for the life of the thread (only its thread uses it).
struct WriterState {
  std::filesystem::path journal_dir;  // the connection's recovery folder
  std::map<std::filesystem::path, SettleEntry> settling;
  RetryMap retries;
  // Records written whose journal folder could not be flushed: none of them is sent, and
  // nothing they supersede goes, until a later pass has flushed it.
  std::vector<JournaledRecord> unflushed;
  // By folder id: the folders scanned since they last moved.
  std::map<std::string, ScannedFolder> scanned;
};

// A rename another program made that the writer has yet to settle, by its new path.
struct RenameCandidate {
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

// What the change notices told since the writer's last cycle.
struct Notices {
  std::vector<std::filesystem::path> dirty_folders;  // the folders of the changed entries
  // They name every entry other programs changed (the root tells every change, and no
  // notice was lost): only then may the scan pass over quiet folders, and look in a folder
  // scanned before only at the entries named and those its last scan left unsettled.
  bool complete = false;
  // The changed entries themselves. A dirty folder none of whose entries is named here is
  // scanned whole.
  std::vector<std::filesystem::path> dirty_entries{};
};

// One connection's writer, with what it keeps from one cycle to the next. Its thread runs
// a cycle after each wait for notices.
class Writer {
 public:
  Writer(SyncRootShared& shared, std::filesystem::path root);
  // The renames other programs made since the last cycle are settled (a save in place, a
  // backup kept local, a move written back), then one local write pass runs: the journal
  // is retried, and new files, new folders and edited documents of the writable folders
  // the notices leave to look at become journal records, each sent at once.
  std::expected<void, DesktopSyncError> cycle(const Notices& notices = {});
  WriterState& state() { return state_; }
  // Renames still to be settled, by their new paths.
  const RenameCandidates& unsettled_renames() const { return renames_; }

 private:
  SyncRootShared& shared_;  // locks itself
  // Writer thread only.
  std::filesystem::path root_;
  WriterState state_;
  RenameCandidates renames_;
};

// The writer thread of a live connection: a Writer's cycles until the connection is no
// longer active, then SyncRootShared::writer told that it ended.
void desktop_sync_writer_thread(std::filesystem::path root, std::shared_ptr<SyncRootShared> shared);

}  // namespace quorvane::desktop_sync
