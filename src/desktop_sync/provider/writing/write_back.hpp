#pragma once
// Writing one journal record back to the file service: the folder made or the file written
// (or found unchanged), the record marked committed, the item made its in-sync placeholder,
// the record and its copy deleted; and the retry bookkeeping around each attempt.
#include "desktop_sync/client/api.hpp"
#include "desktop_sync/client/error.hpp"
#include "desktop_sync/client/records.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/writing/journal.hpp"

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

// Failed attempts of one record and the moment before which it is not tried again.
struct RetryEntry {
  std::uint32_t attempts = 0;  // saturating
  std::chrono::steady_clock::time_point next_attempt{};
};
// By the record's operation (lower-case hyphenated text).
using RetryMap = std::map<std::string, RetryEntry>;

inline constexpr std::string_view kMovePending = "Desktop metadata move is pending";
inline constexpr std::string_view kProjectedPathOccupied = "Projected path is occupied";
inline constexpr std::string_view kNotListedYet = "Desktop written document is not listed yet";

// The wait after a failure when `previous` failures came before it: (2 << min(previous, 5)) units.
std::chrono::milliseconds retry_delay(std::uint32_t previous, std::chrono::milliseconds unit);
// A refusal that no retry can change: 400 to 499 other than 408 and 429.
bool blocks_job(const DesktopSyncError& error);

// What the first half of an attempt did at the service: the node and revision that the
// placeholder stage works with.
struct SentWrite {
  enum class Kind { Written, Folder, Unchanged } kind = Kind::Written;
  std::string node;
  std::optional<std::string> revision;
};

// The listings of the folders written to in one pass: each folder is listed once, when
// first asked for, and every write-back of the pass placed in it works with that listing.
// (Used by one thread: the pass's.)
class PassListings {
 public:
  explicit PassListings(SyncRootShared& shared) : shared_(shared) {}
  // The item `node` as the folder's listing gives it now, none when the listing does not
  // show it; a failure is kept for the pass too. Where the catalogue's listing allows it,
  // the folder is listed incrementally: an item the service changed since its checkpoint
  // is the service's, any other the folder map's (the same), so a folder of thousands is
  // neither copied nor merged for the few items written to it.
  std::expected<std::optional<Item>, DesktopSyncError> find(const std::string& folder_id, std::string_view node);
  // Once the pass's write-backs are placed: a folder whose incremental listing brought
  // nothing but what the map now holds (the pass's own writes, placed) takes that
  // listing's checkpoint, so that the next pass asks only for what changed since. Any
  // other change keeps the checkpoint, for reconciliation to bring in. Takes the folders
  // lock; the caller saves the catalogue.
  void advance_checkpoints();

 private:
  struct Listed {
    std::expected<void, DesktopSyncError> listed;  // or why the folder could not be listed
    std::optional<Listing> full;                   // a listing in full
    // Of an incremental listing: the checkpoint it started from and what changed since.
    std::optional<std::string> since;
    ListingChanges changes;
  };
  SyncRootShared& shared_;
  std::map<std::string, Listed> listed_;
};

// The first half of an attempt: the folder made or the file written (or found unchanged),
// and a written file's record marked committed (its folder flushed now unless the caller
// flushes it once for many before anything relies on the mark: flush_folder false).
std::expected<SentWrite, DesktopSyncError> send_journal_job(SyncRootShared& shared, const std::filesystem::path& record,
                                                            Job& job, bool flush_folder = true);
// The second half: the item made an in-sync placeholder where the service places it (the
// folder's listing taken from `listings`), the record and its copy deleted.
std::expected<void, DesktopSyncError> place_journal_job(SyncRootShared& shared, const std::filesystem::path& root,
                                                        const std::filesystem::path& record, Job& job,
                                                        const SentWrite& sent, PassListings& listings);
// One whole attempt, with listings of its own.
std::expected<void, DesktopSyncError> apply_journal_job(SyncRootShared& shared, const std::filesystem::path& root,
                                                        const std::filesystem::path& record, Job& job);

// The write-backs of one pass of the writer, with their retry bookkeeping: each record
// offered is skipped while it waits; otherwise it is sent at once, and its placeholder
// stage waits for finish(), which lists each folder written to once for all of them. On
// failure a record waits longer each time, or is marked blocked when refused for good.
class WritePass {
 public:
  WritePass(RetryMap& retries, SyncRootShared& shared, const std::filesystem::path& root)
      : retries_(retries), shared_(shared), root_(root) {}
  WritePass(const WritePass&) = delete;
  WritePass& operator=(const WritePass&) = delete;
  ~WritePass() { finish(); }
  void offer(const std::filesystem::path& record, Job& job);
  void finish();

 private:
  struct Waiting {
    std::filesystem::path record;
    Job job;
    SentWrite sent;
    std::uint32_t previous = 0;
  };
  RetryMap& retries_;
  SyncRootShared& shared_;
  std::filesystem::path root_;
  std::vector<Waiting> waiting_;
};

// One record offered on its own: a pass of one.
void run_journal_job(RetryMap& retries, SyncRootShared& shared, const std::filesystem::path& root,
                     const std::filesystem::path& record, Job& job);
// The written item brought to where the service places it, made its in-sync placeholder
// (in sync only when the file is still what was sent) and entered in the catalogue (saved
// at once unless the caller saves it once for many: save false).
std::expected<void, DesktopSyncError> update_written_item(SyncRootShared& shared, const Job& job, const Item& item,
                                                          const std::optional<Listing>& children, bool save = true);

}  // namespace quorvane::desktop_sync
