/*
 * Writes the outcome of one Graph mail pass into the cache database and answers questions about
 * what it recorded: folders known by id, messages and folders that failed and when to try them
 * again, and full listings still under way. apply_graph_pass is the way in for writes; it takes
 * folders, message changes, failures, listings and cursors in a fixed order and stops at the first
 * error. The helpers group their own statements in savepoints, while the pass as a whole opens
 * none here, so earlier steps can stand when a later one fails. That is why the cursors come last.
 * Retry times come from retry_wait_ms, and the listing flag and listed ids persist in tables, so a
 * listing may span several passes.
 */
#include "email/cache/cache.hpp"

#include "common/seams.hpp"
#include "email/cache/sql.hpp"

#include <algorithm>
#include <set>

namespace quorvane::email {
using namespace cache_sql;

namespace {

// Reads by position, 0 to 5, in the order of kFailureColumns; a column added or moved there must
// change here too. The first column that can't be read fails the whole row.
CacheResult<GraphFailureRecord> failure_row(const Row& r) {
  GraphFailureRecord f;
  auto id = r.text(0);
  if (!id) return std::unexpected(id.error());
  auto folder_id = r.text(1);
  if (!folder_id) return std::unexpected(folder_id.error());
  auto folder = r.text(2);
  if (!folder) return std::unexpected(folder.error());
  auto attempts = r.integer(3);
  if (!attempts) return std::unexpected(attempts.error());
  auto next = r.integer(4);
  if (!next) return std::unexpected(next.error());
  auto error = r.text(5);
  if (!error) return std::unexpected(error.error());
  return GraphFailureRecord{std::move(*id), std::move(*folder_id), std::move(*folder), *attempts, *next,
                            std::move(*error)};
}

// Shared by the queries that hand their rows to failure_row, so that the order of the columns is
// written down once.
constexpr std::string_view kFailureColumns =
    "provider_message_id, folder_id, folder, attempts, next_attempt_at, last_error";

// What graph_folders holds for one folder id: the path last noted, and whether a full listing has
// started but not yet ended.
struct KnownFolder {
  std::string path;
  bool listing = false;
};

// The result has two layers: an error when the query or row fails, and an empty optional when this
// account has no such folder. Callers test both before they use the path.
CacheResult<std::optional<KnownFolder>> known_folder(MailCache& db, std::string_view account_id,
                                                     std::string_view folder_id) {
  return query_optional(db, "SELECT path, listing FROM graph_folders WHERE account_id = ?1 AND folder_id = ?2",
                        {text_param(account_id), text_param(folder_id)}, [](const Row& r) -> CacheResult<KnownFolder> {
                          auto path = r.text(0);
                          if (!path) return std::unexpected(path.error());
                          auto listing = r.integer(1);
                          if (!listing) return std::unexpected(listing.error());
                          return KnownFolder{std::move(*path), *listing != 0};
                        });
}

// The folder's path as the server lists it now. Messages stored before folders were known by
// id take the folder's id the first time it is seen; a renamed folder's messages its new path.
CacheResult<void> note_folder(MailCache& db, std::string_view account_id, const std::string& id,
                              const std::string& path) {
  auto known = known_folder(db, account_id, id);
  if (!known) return std::unexpected(known.error());
  // First sight of this folder id. Adopting the old messages and inserting the folder's row share
  // one savepoint because the row is what stops adoption from running again: were it kept alone,
  // the messages without a key would never be taken over.
  if (!*known) {
    auto savepoint = Savepoint::begin(db);
    if (!savepoint) return std::unexpected(savepoint.error());
    // Only rows with no folder_key are taken, matched by path; a message already tied to a folder
    // id keeps it, even if its path is the same.
    auto adopted = execute(db,
                           "UPDATE messages SET folder_key = ?3 WHERE account_id = ?1 AND vanished IN (0, 1) "
                           "AND folder = ?2 AND folder_key IS NULL",
                           {text_param(account_id), text_param(path), text_param(id)});
    if (!adopted) return adopted;
    // The listing flag starts at 0; write_listing raises it when a full listing begins.
    auto inserted = execute(db, "INSERT INTO graph_folders (account_id, folder_id, path, listing) VALUES (?1, ?2, ?3, 0)",
                            {text_param(account_id), text_param(id), text_param(path)});
    if (!inserted) return inserted;
    return savepoint->commit();
  }
  // The usual case: known folder, same path, so nothing is written.
  if ((*known)->path == path) return {};
  auto savepoint = Savepoint::begin(db);
  if (!savepoint) return std::unexpected(savepoint.error());
  // Messages are found by folder id, so the rename reaches them whatever path they carry. INDEXED
  // BY makes SQLite reject the statement if that index is missing or can't be used, so a schema
  // change to the index must be matched here.
  auto renamed = execute(db,
                         "UPDATE messages INDEXED BY messages_by_folder_key SET folder = ?3 "
                         "WHERE account_id = ?1 AND folder_key = ?2",
                         {text_param(account_id), text_param(id), text_param(path)});
  if (!renamed) return renamed;
  auto noted = execute(db, "UPDATE graph_folders SET path = ?3 WHERE account_id = ?1 AND folder_id = ?2",
                       {text_param(account_id), text_param(id), text_param(path)});
  if (!noted) return noted;
  return savepoint->commit();
}

// A selected folder the server no longer lists holds nothing now.
CacheResult<void> empty_gone_folder(MailCache& db, MessageBatch& batch, std::string_view account_id,
                                    const std::string& id) {
  auto known = known_folder(db, account_id, id);
  if (!known) return std::unexpected(known.error());
  // The folders table is searched with the folder's id in its path column: sync state for these
  // folders is kept under the id, not the readable path.
  auto has_state = query_one(db, "SELECT COUNT(*) FROM folders WHERE account_id = ?1 AND path = ?2",
                             {text_param(account_id), text_param(id)}, integer_column(0));
  if (!has_state) return std::unexpected(has_state.error());
  if (!*known && *has_state == 0) return {};  // never synchronised, or already emptied
  // The predicate says which messages to keep; answering false for each id keeps none.
  auto none = [](std::string_view) { return false; };
  // Messages are marked before the folder's records are deleted. If marking fails, the records
  // remain, and a later call for the same id gets past the early return above and tries again.
  if (auto marked = batch.mark_folder_key_vanished(id, none); !marked) return marked;
  // This second sweep goes by path, and the path is known only from the graph_folders row, so it
  // must run before that row is deleted.
  if (*known) {
    if (auto legacy = batch.mark_folder_vanished((*known)->path, none); !legacy) return legacy;
  }
  auto savepoint = Savepoint::begin(db);
  if (!savepoint) return std::unexpected(savepoint.error());
  // All five statements take the same two parameters. The last compares the id with folders.path,
  // as in the count above. Once they are committed, another call for this id finds no row in
  // either table and returns at once.
  for (auto sql : {"DELETE FROM graph_listing WHERE account_id = ?1 AND folder_id = ?2",
                   "DELETE FROM graph_failures WHERE account_id = ?1 AND folder_id = ?2",
                   "DELETE FROM graph_folder_failures WHERE account_id = ?1 AND folder_id = ?2",
                   "DELETE FROM graph_folders WHERE account_id = ?1 AND folder_id = ?2",
                   "DELETE FROM folders WHERE account_id = ?1 AND path = ?2"}) {
    if (auto done = execute(db, sql, {text_param(account_id), text_param(id)}); !done) return done;
  }
  return savepoint->commit();
}

// Applies the updates in order inside one savepoint, so an error leaves it uncommitted. Order
// matters when a message appears twice: two Failed entries for a message with no record give
// attempts 1, then 2, as the second reads what the first wrote.
CacheResult<void> write_failures(MailCache& db, std::string_view account_id,
                                 const std::vector<GraphFailureUpdate>& failures, std::int64_t now_ms) {
  if (failures.empty()) return {};
  auto savepoint = Savepoint::begin(db);
  if (!savepoint) return std::unexpected(savepoint.error());
  for (const auto& f : failures) {
    CacheResult<void> done;
    switch (f.op) {
      // Clearing a message that has no record deletes nothing and still succeeds.
      case GraphFailureUpdate::Op::Cleared:
        done = execute(db, "DELETE FROM graph_failures WHERE account_id = ?1 AND provider_message_id = ?2",
                       {text_param(account_id), text_param(f.provider_message_id)});
        break;
      // Only the place changes; attempts, next attempt time and last error stay, so a move doesn't
      // restart the wait. Without a record this does nothing.
      case GraphFailureUpdate::Op::Moved:
        done = execute(db,
                       "UPDATE graph_failures SET folder_id = ?3, folder = ?4 "
                       "WHERE account_id = ?1 AND provider_message_id = ?2",
                       {text_param(account_id), text_param(f.provider_message_id), text_param(f.folder_id),
                        text_param(f.folder)});
        break;
      case GraphFailureUpdate::Op::Failed:
      case GraphFailureUpdate::Op::Unsettled: {
        auto before = find_graph_failure(db, account_id, f.provider_message_id);
        if (!before) return std::unexpected(before.error());
        // Counts this failure as well, so a message with no record starts at 1. Unsettled entries
        // count too: two of them followed by a Failed give attempts 3, and with the default base a
        // wait of 20 minutes.
        const std::int64_t attempts = (*before ? (*before)->attempts : 0) + 1;
        // A question of where a message lies is one small request: asked again next run.
        const std::int64_t next =
            f.op == GraphFailureUpdate::Op::Unsettled ? now_ms : now_ms + graph_retry_delay_ms(attempts);
        // One row per account and message: a repeated failure overwrites the folder, count, time
        // and error rather than adding a second row. The conflict clause needs a unique key on
        // exactly those two columns.
        done = execute(db,
                       "INSERT INTO graph_failures (account_id, provider_message_id, folder_id, folder, attempts, "
                       "next_attempt_at, last_error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
                       "             ON CONFLICT(account_id, provider_message_id) DO UPDATE SET\n"
                       "               folder_id = excluded.folder_id, folder = excluded.folder,\n"
                       "               attempts = excluded.attempts, next_attempt_at = excluded.next_attempt_at,\n"
                       "               last_error = excluded.last_error",
                       {text_param(account_id), text_param(f.provider_message_id), text_param(f.folder_id),
                        text_param(f.folder), int_param(attempts), int_param(next), text_param(f.error)});
        break;
      }
    }
    if (!done) return done;
  }
  return savepoint->commit();
}

// A folder that failed again waits twice as long as before (the same steps as a message);
// one read again drops its record.
CacheResult<void> write_folder_failures(MailCache& db, std::string_view account_id,
                                        const std::vector<GraphFolderFailure>& failures, std::int64_t now_ms) {
  if (failures.empty()) return {};
  auto savepoint = Savepoint::begin(db);
  if (!savepoint) return std::unexpected(savepoint.error());
  for (const auto& f : failures) {
    CacheResult<void> done;
    // A cleared entry removes the count as well, so the folder's next failure starts again from
    // the shortest wait.
    if (f.cleared) {
      done = execute(db, "DELETE FROM graph_folder_failures WHERE account_id = ?1 AND folder_id = ?2",
                     {text_param(account_id), text_param(f.folder_id)});
    } else {
      auto before = query_optional(db,
                                   "SELECT attempts FROM graph_folder_failures WHERE account_id = ?1 AND folder_id = ?2",
                                   {text_param(account_id), text_param(f.folder_id)}, integer_column(0));
      if (!before) return std::unexpected(before.error());
      // No earlier record counts as 0. With the default base the first failure waits 5 minutes,
      // the second 10 and the third 20.
      const std::int64_t attempts = before->value_or(0) + 1;
      done = execute(db,
                     "INSERT INTO graph_folder_failures (account_id, folder_id, attempts, next_attempt_at, last_error) "
                     "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(account_id, folder_id) DO UPDATE SET "
                     "attempts = excluded.attempts, next_attempt_at = excluded.next_attempt_at, "
                     "last_error = excluded.last_error",
                     {text_param(account_id), text_param(f.folder_id), int_param(attempts),
                      int_param(now_ms + graph_retry_delay_ms(attempts)), text_param(f.error)});
    }
    if (!done) return done;
  }
  return savepoint->commit();
}

// What a folder's page listed joins the folder's listing while a full listing is under way;
// once that listing has ended, every message of the folder it did not show is gone from the
// server (a new listing reports nothing about what left before it began).
CacheResult<void> write_listing(MailCache& db, MessageBatch& batch, std::string_view account_id,
                                const GraphFolderRead& read) {
  auto known = known_folder(db, account_id, read.folder_id);
  if (!known) return std::unexpected(known.error());
  // A folder with no row counts as not listing.
  bool listing = *known && (*known)->listing;
  // Pages of an ordinary delta round stop here. Their ids show only what changed, so treating them
  // as a full listing would hide every message that did not change.
  if (!read.listing_started && !listing) return {};
  {
    // The block ends this savepoint before the sweep below, so the listed ids are committed first
    // and are there for the query that reads them back.
    auto savepoint = Savepoint::begin(db);
    if (!savepoint) return std::unexpected(savepoint.error());
    // A new listing drops ids left by one that never ended. If they stayed, a message that has
    // since left the server would still look listed and escape the sweep.
    if (read.listing_started) {
      auto cleared = execute(db, "DELETE FROM graph_listing WHERE account_id = ?1 AND folder_id = ?2",
                             {text_param(account_id), text_param(read.folder_id)});
      if (!cleared) return cleared;
      // On conflict only the flag is raised and the stored path is left alone; note_folder
      // compares that path to detect a rename and must be the one to change it.
      auto flagged = execute(db,
                             "INSERT INTO graph_folders (account_id, folder_id, path, listing) VALUES (?1, ?2, ?3, 1)\n"
                             "             ON CONFLICT(account_id, folder_id) DO UPDATE SET listing = 1",
                             {text_param(account_id), text_param(read.folder_id), text_param(read.path)});
      if (!flagged) return flagged;
    }
    // Ids add up over the calls until the round ends. An id shown on two pages is ignored the
    // second time.
    for (const auto& id : read.listed) {
      auto added = execute(db,
                           "INSERT OR IGNORE INTO graph_listing (account_id, folder_id, provider_message_id) "
                           "VALUES (?1, ?2, ?3)",
                           {text_param(account_id), text_param(read.folder_id), text_param(id)});
      if (!added) return added;
    }
    if (auto committed = savepoint->commit(); !committed) return committed;
  }
  // The flag stays at 1, so the next read of this folder carries on with the same listing.
  if (!read.round_ended) return {};
  // Read back from the table rather than from read.listed, which holds just this call's ids. If
  // one call listed a and b and the last one c, all three are held, and a stored message d in this
  // folder is marked vanished.
  auto shown = query(db, "SELECT provider_message_id FROM graph_listing WHERE account_id = ?1 AND folder_id = ?2",
                     {text_param(account_id), text_param(read.folder_id)}, text_column(0));
  if (!shown) return std::unexpected(shown.error());
  // std::less<> lets contains take a string_view without building a string for each lookup.
  const std::set<std::string, std::less<>> held(shown->begin(), shown->end());
  auto swept = batch.mark_folder_key_vanished(read.folder_id, [&](std::string_view id) { return held.contains(id); });
  if (!swept) return swept;
  // The ids and the flag go together, and only after the sweep succeeded. If the sweep fails, both
  // remain and the listing still counts as under way.
  auto savepoint = Savepoint::begin(db);
  if (!savepoint) return std::unexpected(savepoint.error());
  auto cleared = execute(db, "DELETE FROM graph_listing WHERE account_id = ?1 AND folder_id = ?2",
                         {text_param(account_id), text_param(read.folder_id)});
  if (!cleared) return cleared;
  auto done = execute(db, "UPDATE graph_folders SET listing = 0 WHERE account_id = ?1 AND folder_id = ?2",
                      {text_param(account_id), text_param(read.folder_id)});
  if (!done) return done;
  return savepoint->commit();
}

}  // namespace

// Doubles the base wait, 5 minutes unless a test seam sets another, up to a day. Eight doublings
// give 21 hours 20 minutes; nine would pass 24 hours and are cut to that. A base of zero or less
// gives no wait, and zero or negative doublings give the base itself.
std::int64_t retry_wait_ms(std::string_view base_seam, std::int64_t doublings) {
  std::int64_t base = 5 * 60'000;
  if (auto seam = common::test_seam_ms(base_seam)) base = seam->count();
  constexpr std::int64_t kMost = 24 * 3600'000;
  std::int64_t wait = std::max<std::int64_t>(base, 0);
  // Stopping once the wait reaches a day also rules out overflow, however large doublings is: a
  // value is doubled only while it is below kMost.
  for (std::int64_t i = 0; i < doublings && wait > 0 && wait < kMost; ++i) wait *= 2;
  return std::min(wait, kMost);
}

// attempts includes the failure just recorded, hence the minus one: attempt 1 waits the base,
// attempt 4 waits eight times as long, 40 minutes by default.
std::int64_t graph_retry_delay_ms(std::int64_t attempts) {
  return retry_wait_ms("GRAPH_RETRY_BASE_MS", attempts - 1);
}

// Looks in the given folder first, then anywhere in the account. An empty optional means that
// neither query found a row for this message.
CacheResult<std::optional<GraphMessagePlace>> find_graph_message(MailCache& db, std::string_view account_id,
                                                                 std::string_view provider_message_id,
                                                                 std::string_view folder_id) {
  // From the folder's index alone: the row itself (and its raw bytes) is not read.
  auto here = query_optional(db,
                             "SELECT vanished FROM messages INDEXED BY messages_by_folder_key "
                             "WHERE account_id = ?1 AND folder_key = ?2 AND vanished IN (0, 1) "
                             "AND provider_message_id = ?3",
                             {text_param(account_id), text_param(folder_id), text_param(provider_message_id)},
                             integer_column(0));
  if (!here) return std::unexpected(here.error());
  // A vanished row still counts as found here, with its flag set. The path is left empty since the
  // caller named the folder.
  if (*here) return GraphMessagePlace{GraphMessagePlace::Where::InFolder, **here != 0, {}};
  // Reached only when the folder itself had no match. A row without a folder_key is reported as
  // Unkeyed and one with a key as Elsewhere; both carry the path stored with the message.
  auto other = query_optional(
      db, "SELECT folder_key IS NULL, vanished, folder FROM messages WHERE account_id = ?1 AND provider_message_id = ?2",
      {text_param(account_id), text_param(provider_message_id)}, [](const Row& r) -> CacheResult<GraphMessagePlace> {
        auto unkeyed = r.integer(0);
        if (!unkeyed) return std::unexpected(unkeyed.error());
        auto vanished = r.integer(1);
        if (!vanished) return std::unexpected(vanished.error());
        auto folder = r.text(2);
        if (!folder) return std::unexpected(folder.error());
        return GraphMessagePlace{*unkeyed ? GraphMessagePlace::Where::Unkeyed : GraphMessagePlace::Where::Elsewhere,
                                 *vanished != 0, std::move(*folder)};
      });
  if (!other) return std::unexpected(other.error());
  return *other;
}

// Also used by write_failures to carry on the attempt count. An empty optional means the message
// has no failure on record.
CacheResult<std::optional<GraphFailureRecord>> find_graph_failure(MailCache& db, std::string_view account_id,
                                                                  std::string_view provider_message_id) {
  return query_optional(db,
                        "SELECT " + std::string(kFailureColumns) +
                            " FROM graph_failures WHERE account_id = ?1 AND provider_message_id = ?2",
                        {text_param(account_id), text_param(provider_message_id)}, failure_row);
}

// A record due exactly at now_ms is included, which is how an Unsettled message, stored with its
// own run's time, comes up in the next run. The longest overdue come first, and ties go by message
// id so that the limit cuts at a stable point.
CacheResult<std::vector<GraphFailureRecord>> list_due_graph_failures(MailCache& db, std::string_view account_id,
                                                                     std::int64_t now_ms, std::int64_t limit) {
  return query(db,
               "SELECT " + std::string(kFailureColumns) +
                   " FROM graph_failures WHERE account_id = ?1 AND next_attempt_at <= ?2 "
                   "ORDER BY next_attempt_at, provider_message_id LIMIT ?3",
               {text_param(account_id), int_param(now_ms), int_param(limit)}, failure_row);
}

// Takes no time, so records still waiting are returned along with those due.
CacheResult<std::vector<GraphFailureRecord>> list_graph_failures(MailCache& db, std::string_view account_id) {
  return query(db,
               "SELECT " + std::string(kFailureColumns) +
                   " FROM graph_failures WHERE account_id = ?1 ORDER BY provider_message_id",
               {text_param(account_id)}, failure_row);
}

// Folders whose wait has already passed are included too; the caller must compare the next attempt
// time with its own clock.
CacheResult<std::vector<GraphFolderWait>> list_graph_folder_waits(MailCache& db, std::string_view account_id) {
  return query(db,
               "SELECT folder_id, attempts, next_attempt_at, last_error FROM graph_folder_failures "
               "WHERE account_id = ?1 ORDER BY folder_id",
               {text_param(account_id)}, [](const Row& r) -> CacheResult<GraphFolderWait> {
                 auto id = r.text(0);
                 if (!id) return std::unexpected(id.error());
                 auto attempts = r.integer(1);
                 if (!attempts) return std::unexpected(attempts.error());
                 auto next = r.integer(2);
                 if (!next) return std::unexpected(next.error());
                 auto error = r.text(3);
                 if (!error) return std::unexpected(error.error());
                 return GraphFolderWait{std::move(*id), *attempts, *next, std::move(*error)};
               });
}

// Pairs of folder id and path, the path being the one last noted for that id.
CacheResult<std::vector<std::pair<std::string, std::string>>> list_graph_known_folders(MailCache& db,
                                                                                       std::string_view account_id) {
  return query(db, "SELECT folder_id, path FROM graph_folders WHERE account_id = ?1 ORDER BY folder_id",
               {text_param(account_id)}, [](const Row& r) -> CacheResult<std::pair<std::string, std::string>> {
                 auto id = r.text(0);
                 if (!id) return std::unexpected(id.error());
                 auto path = r.text(1);
                 if (!path) return std::unexpected(path.error());
                 return std::pair{std::move(*id), std::move(*path)};
               });
}

// Folders whose full listing began but has not reached the end of its round, so their listed ids
// are still being gathered.
CacheResult<std::vector<std::string>> list_graph_listing_folders(MailCache& db, std::string_view account_id) {
  return query(db, "SELECT folder_id FROM graph_folders WHERE account_id = ?1 AND listing = 1 ORDER BY folder_id",
               {text_param(account_id)}, text_column(0));
}

// Applies one pass in an order the steps depend on. An error returns at once, and what earlier
// steps committed is not undone here.
CacheResult<void> apply_graph_pass(MailCache& db, std::string_view account_id, const GraphPassWrites& w) {
  MessageBatch batch(db, std::string(account_id));
  // Folders must come first. write_listing can insert a graph_folders row itself, and once that
  // row exists note_folder takes the folder as known and no longer adopts its messages that lack a
  // key.
  for (const auto& [id, path] : w.folders)
    if (auto noted = note_folder(db, account_id, id, path); !noted) return noted;
  // Runs before the changes, so neither of its sweeps, by id or by path, can hide a message that
  // this pass stores.
  for (const auto& id : w.gone_folders)
    if (auto emptied = empty_gone_folder(db, batch, account_id, id); !emptied) return emptied;
  for (const auto& change : w.changes) {
    CacheResult<void> done;
    // Without a folder id the change goes by path alone, and the message is stored without a
    // folder key being passed.
    if (change.folder_id.empty()) {
      done = change.removed ? batch.mark_vanished(change.provider_message_id, change.folder)
                            : batch.store(change.provider_message_id, change.folder, change.parsed, change.raw);
    } else if (change.removed) {
      // Graph keeps an item's id when it moves to another folder, and the old folder's
      // delta then reports it removed, possibly after (or a run later than) the new
      // folder's delta stored it. Only a removal from the folder the row is of hides it.
      done = batch.mark_vanished_in(change.provider_message_id, change.folder_id, change.folder);
    } else if (change.relocated) {
      // Only the new path and folder id are passed on, not the parsed message or its raw bytes.
      done = batch.relocate(change.provider_message_id, change.folder, change.folder_id);
    } else {
      done = batch.store(change.provider_message_id, change.folder, change.parsed, change.raw, change.folder_id);
    }
    if (!done) return done;
  }
  // Comes after the changes, so a record is cleared only once every message change of the pass has
  // succeeded. Both failure writers use the pass's single now_ms.
  if (auto written = write_failures(db, account_id, w.failures, w.now_ms); !written) return written;
  if (auto written = write_folder_failures(db, account_id, w.folder_failures, w.now_ms); !written) return written;
  for (const auto& read : w.folders_read)
    if (auto listed = write_listing(db, batch, account_id, read); !listed) return listed;
  // Cursors are saved last. If any step above fails, the old cursor stays, and the next pass asks
  // for the same changes again instead of skipping them.
  for (const auto& c : w.cursors) {
    // An unreadable stored state is replaced: the cursor is what the next pass needs.
    FolderState state = load_folder_state(db, account_id, c.folder).value_or(FolderState{});
    // A missing cursor and an empty one are treated alike: both clear the stored delta cursor. The
    // other fields of the loaded state are saved back as they were.
    const std::string text = c.cursor.value_or("");
    state.delta_cursor = text.empty() ? std::nullopt : std::optional<std::string>(text);
    if (auto saved = save_folder_state_if_changed(db, account_id, c.folder, state); !saved) return saved;
  }
  return {};
}

}  // namespace quorvane::email
