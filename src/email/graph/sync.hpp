#pragma once
// One Graph pass of a synchronisation run: refresh the token, ask Graph about each selected
// folder (and its ancestors, for its path; the whole tree is walked only to prove that a
// folder Graph no longer knows is gone), try again the messages an earlier run could not
// fetch or place, then share the run's budget across the selected folders (Inbox first) and
// for each read one page (a delta page, or a back-fill page newest first) and download and
// parse each message the cache lacks; budget a folder left unused goes to the folders that
// have more. A message that cannot be fetched or read is left out with a warning and noted
// for a later run; so is a folder that cannot be asked about or whose page cannot be read,
// which waits longer after each failure. The pass goes on. Stores nothing; the run stores
// the result.
#include "email/graph/folders.hpp"
#include "email/graph/microsoft.hpp"
#include "email/secret.hpp"
#include "email/store_link.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::email {

// What the pass learns of the cache (it never writes it). Read while the pass runs, one
// short hold of the cache lock per call.
struct GraphCacheView {
  struct Entry {
    std::optional<GraphMessagePlace> message;  // none: the cache lacks it
    std::optional<GraphFailureRecord> failure;
  };
  // How the cache holds a message, seen from the folder whose page lists it. Unset, or a
  // cache that cannot say: nothing known (the message is then fetched).
  std::function<Entry(std::string_view provider_message_id, std::string_view folder_id)> lookup;
  // The records due now, oldest first (at most the pass's retries per run are used).
  std::vector<GraphFailureRecord> due;
  // Folders that failed before: one is read again once its wait is over.
  std::vector<GraphFolderWait> folder_waits;
  // Folders whose full listing is under way: the newest messages are looked at beside it.
  std::vector<std::string> listing_folders;
  // The folders earlier runs noted (id, path): their messages are in the cache.
  std::vector<std::pair<std::string, std::string>> known_folders;
  // Takes the changes gathered so far into the cache during the pass (false: it could not;
  // they stay with the pass, which takes no more). Unset: everything is returned at the end.
  std::function<bool(std::vector<GraphChange>&&)> store;
};

// A message kept with only part of it read (ParsedMessage::warnings), which the page hears of.
struct GraphReadInPart {
  std::string provider_message_id;
  std::string folder;  // its path as shown
  std::string text;
};

struct GraphSyncResult {
  std::vector<GraphChange> changes;  // retries first, then folder order, then page order (less those stored already)
  EmailSecret secret;                // after any refresh (equal to the given one when none was made)
  std::vector<FolderCursor> cursors;  // one per folder that produced a next cursor; "" clears
  std::vector<GraphFolder> selected_folders;  // selected and known to Graph, Inbox first
  std::vector<std::string> gone_folders;      // selected, and proven gone from the server
  std::vector<GraphFolderRead> folders_read;
  std::vector<GraphFailureUpdate> failures;
  std::vector<GraphFolderFailure> folder_failures;  // folders that failed this run, or read again after failing
  // Folders passed over while they wait after failing, with their last error (nothing is
  // written for them).
  std::vector<GraphFolderFailure> waiting_folders;
  std::vector<GraphReadInPart> read_in_part = {};
};

// Why a pass failed as a whole; `auth` when the mailbox's sign-in is what failed (a new
// sign-in may help), not a server or network failure.
struct GraphPassFailure {
  std::string text;
  bool auth = false;
};

struct GraphSyncOptions {
  std::size_t limit = 40;  // changes of one pass
  // A last delta page holding at least this many items switches the folder to back-fill
  // (the test build may lower it: seam GRAPH_BACKFILL_SWITCH_ITEMS).
  std::size_t backfill_switch_items = 5000;
  std::size_t retries_per_run = 10;
  // The whole pass: past this, it stops taking more and returns what it has (the test build
  // may shorten it: seam GRAPH_RUN_BOUND_MS).
  std::chrono::milliseconds run_bound = std::chrono::minutes(15);
  std::size_t max_message_bytes = std::size_t{100} << 20;
  // Content held by one pass: once reached, it stops taking more.
  std::size_t max_run_content_bytes = std::size_t{256} << 20;
  // Content held before the changes go to the cache (with GraphCacheView::store).
  std::size_t max_held_content_bytes = std::size_t{16} << 20;
  MicrosoftTimeouts timeouts = {};
};

// First page of a new delta query; with a sync start date D (trimmed, non-empty) the filter
// "receivedDateTime ge DT00:00:00Z" is added, percent-encoded. The folder id goes in as one
// path segment.
std::string graph_delta_url(const std::string& folder_id, const std::optional<std::string>& sync_since);
// One back-fill page, newest first: received strictly before stamp, or on or before it
// with `include_stamp` (and on or after D). No stamp condition for an empty stamp.
std::string graph_backfill_url(const std::string& folder_id, const std::string& stamp,
                               const std::optional<std::string>& sync_since, std::size_t page_size,
                               bool include_stamp = false);

// A back-fill cursor: "backfill:" and the stamp, then lines "ties=<n>" (the messages at
// exactly that stamp already passed) and "delta=<link>" (where the folder's delta query
// goes on once the back-fill ends). Both lines are optional.
struct BackfillCursor {
  std::string stamp;
  std::size_t ties = 0;
  std::optional<std::string> delta_link;
  bool operator==(const BackfillCursor&) const = default;
};
inline constexpr std::string_view kBackfillPrefix = "backfill:";
std::optional<BackfillCursor> parse_backfill_cursor(std::string_view cursor);
std::string backfill_cursor_text(const BackfillCursor& cursor);

std::expected<GraphSyncResult, std::string> graph_sync_account(const EmailSecret& secret,
                                                               const std::vector<std::string>& selected_folder_ids,
                                                               const std::vector<FolderCursor>& cursors,
                                                               const std::optional<std::string>& sync_since,
                                                               const GraphSyncOptions& options,
                                                               const GraphCacheView& cache = {});

// The same, saying whether the failure was the sign-in's.
std::expected<GraphSyncResult, GraphPassFailure> graph_sync_pass(const EmailSecret& secret,
                                                                 const std::vector<std::string>& selected_folder_ids,
                                                                 const std::vector<FolderCursor>& cursors,
                                                                 const std::optional<std::string>& sync_since,
                                                                 const GraphSyncOptions& options,
                                                                 const GraphCacheView& cache = {});

// The same with the default options but `limit` and `timeouts`, knowing nothing of the cache.
std::expected<GraphSyncResult, std::string> graph_sync_account(const EmailSecret& secret,
                                                               const std::vector<std::string>& selected_folder_ids,
                                                               const std::vector<FolderCursor>& cursors,
                                                               const std::optional<std::string>& sync_since,
                                                               std::size_t limit,
                                                               const MicrosoftTimeouts& timeouts = {});

}  // namespace quorvane::email
