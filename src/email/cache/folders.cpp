/*
 * Keeps what the mail cache knows of each folder between sync runs: its progress row in folders,
 * the IMAP UIDs that could not be fetched in imap_unfetchable, and the link between stored
 * messages and their ids when a folder's UIDVALIDITY changes. After such a change
 * reassociate_imap_folder renames the rows it can match by size and header digest, and
 * adopt_former_imap_row matches the others by their bytes as messages come in. Failures are noted
 * with a next attempt time, listed in pages once due, and cleared or released later. Errors from
 * the database go back to the caller as the unexpected value.
 */
#include "email/cache/cache.hpp"

#include "email/cache/sql.hpp"
#include "email/imap/fetch.hpp"
#include "email/imap/message_id.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <cstdint>

namespace quorvane::email {
using namespace cache_sql;

// ---- folder synchronisation state ----

namespace {
// Two layers of result: the outer one carries a read error, the inner optional is empty when the
// folder has no row. save_folder_state_if_changed needs that difference; load_folder_state drops
// it.
CacheResult<std::optional<FolderState>> stored_folder_state(MailCache& db, std::string_view account_id,
                                                            std::string_view folder) {
  return query_optional(
      db,
      "SELECT uid_validity, highest_uid, backfill_uid, delta_cursor, highest_modseq, uid_next, message_count, "
      "outside_count, former_uid_validity FROM folders WHERE account_id = ?1 AND path = ?2",
      {text_param(account_id), text_param(folder)}, [](const Row& r) -> CacheResult<FolderState> {
        auto validity = r.opt_integer(0);
        if (!validity) return std::unexpected(validity.error());
        auto highest = r.integer(1);
        if (!highest) return std::unexpected(highest.error());
        auto backfill = r.opt_integer(2);
        if (!backfill) return std::unexpected(backfill.error());
        auto cursor = r.opt_text(3);
        if (!cursor) return std::unexpected(cursor.error());
        // The values are given by position, so the first four members of FolderState must stay in
        // this order.
        FolderState state{*validity, *highest, *backfill, std::move(*cursor)};
        // Pairs each remaining column with the member it fills; the numbers follow the SELECT
        // list, where 4 is highest_modseq and 8 is former_uid_validity. The list compiles only
        // while these members share one type. A new column has to be added to the SELECT, here and
        // in the upsert of save_folder_state.
        for (auto [column, field] : {std::pair{4, &state.highest_modseq}, std::pair{5, &state.uid_next},
                                     std::pair{6, &state.message_count}, std::pair{7, &state.outside_count},
                                     std::pair{8, &state.former_uid_validity}}) {
          auto v = r.opt_integer(column);
          if (!v) return std::unexpected(v.error());
          *field = *v;
        }
        return state;
      });
}
}  // namespace

// A folder without a row yields a default FolderState, so a first sync and a later one take the
// same path. A row that cannot be read is still an error.
CacheResult<FolderState> load_folder_state(MailCache& db, std::string_view account_id, std::string_view folder) {
  auto row = stored_folder_state(db, account_id, folder);
  if (!row) return std::unexpected(row.error());
  return row->value_or(FolderState{});
}

// Reads the row first and skips the write when FolderState's == finds no difference. A folder
// without a row is written even if the state equals the default one, so the row exists afterwards.
CacheResult<void> save_folder_state_if_changed(MailCache& db, std::string_view account_id, std::string_view folder,
                                               const FolderState& state) {
  // A row that cannot be read is written over, as save_folder_state would.
  if (auto stored = stored_folder_state(db, account_id, folder); stored && *stored && **stored == state) return {};
  return save_folder_state(db, account_id, folder, state);
}

// Inserts the row or replaces all nine state columns of the one it has; no column keeps its old
// value. To change one field, load the state, alter it and save the whole.
CacheResult<void> save_folder_state(MailCache& db, std::string_view account_id, std::string_view folder,
                                    const FolderState& state) {
  return execute(db,
                 "INSERT INTO folders (account_id, path, uid_validity, highest_uid, backfill_uid, delta_cursor,\n"
                 "                     highest_modseq, uid_next, message_count, outside_count, former_uid_validity)\n"
                 "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
                 "             ON CONFLICT(account_id, path) DO UPDATE SET\n"
                 "               uid_validity = excluded.uid_validity,\n"
                 "               highest_uid = excluded.highest_uid,\n"
                 "               backfill_uid = excluded.backfill_uid,\n"
                 "               delta_cursor = excluded.delta_cursor,\n"
                 "               highest_modseq = excluded.highest_modseq,\n"
                 "               uid_next = excluded.uid_next,\n"
                 "               message_count = excluded.message_count,\n"
                 "               outside_count = excluded.outside_count,\n"
                 "               former_uid_validity = excluded.former_uid_validity",
                 {text_param(account_id), text_param(folder), opt_int_param(state.uid_validity),
                  int_param(state.highest_uid), opt_int_param(state.backfill_uid), opt_text_param(state.delta_cursor),
                  opt_int_param(state.highest_modseq), opt_int_param(state.uid_next),
                  opt_int_param(state.message_count), opt_int_param(state.outside_count),
                  opt_int_param(state.former_uid_validity)});
}

// Drops the progress of the whole account: load_folder_state then answers the default state for
// each of its folders.
CacheResult<void> delete_folder_states(MailCache& db, std::string_view account_id) {
  return execute(db, "DELETE FROM folders WHERE account_id = ?1", {text_param(account_id)});
}

// Reads the paths first, then each state with a query of its own, and gives up at the first error
// instead of returning a partial list. The query sets no order, so callers must not count on one.
CacheResult<std::vector<std::pair<std::string, FolderState>>> list_folder_paths(MailCache& db,
                                                                               std::string_view account_id) {
  auto paths = query(db, "SELECT path FROM folders WHERE account_id = ?1", {text_param(account_id)}, text_column(0));
  if (!paths) return std::unexpected(paths.error());
  std::vector<std::pair<std::string, FolderState>> out;
  out.reserve(paths->size());
  for (auto& path : *paths) {
    auto state = load_folder_state(db, account_id, path);
    if (!state) return std::unexpected(state.error());
    // The path is moved only now, because load_folder_state above still reads it through a view.
    out.emplace_back(std::move(path), std::move(*state));
  }
  return out;
}

// The UIDs a sync need not ask for as new: those of stored messages that have not vanished, and
// those noted as failed, which come up again through list_due_imap_failures. The result is in
// ascending order without duplicates.
CacheResult<std::vector<std::uint32_t>> list_imap_held_uids(MailCache& db, std::string_view account_id,
                                                            std::string_view folder, std::int64_t uid_validity) {
  // The provider message ids of one folder and UIDVALIDITY share this prefix and end in
  // the UID's digits; ':' follows '9', so the range holds exactly them (the key's index).
  const std::string prefix = ImapMessageId::prefix(folder, uid_validity);
  // Swapping the last character for the next one gives an upper bound above every text that begins
  // with the prefix: an id ending in "=42" sorts after "=" and before ">". Both bounds are
  // exclusive.
  const std::string end = prefix.substr(0, prefix.size() - 1) + ">";  // '=' + 1
  auto ids = query(db,
                   "SELECT provider_message_id FROM messages WHERE account_id = ?1 AND provider_message_id > ?2 "
                   "AND provider_message_id < ?3 AND vanished = 0 AND folder = ?4",
                   {text_param(account_id), text_param(prefix), text_param(end), text_param(folder)}, text_column(0));
  if (!ids) return std::unexpected(ids.error());
  auto failed = query(db,
                      "SELECT uid FROM imap_unfetchable WHERE account_id = ?1 AND path = ?2 AND uid_validity = ?3",
                      {text_param(account_id), text_param(folder), int_param(uid_validity)}, integer_column(0));
  if (!failed) return std::unexpected(failed.error());
  std::vector<std::uint32_t> uids;
  uids.reserve(ids->size() + failed->size());
  // The range only narrows the search. Each id is parsed and its folder and UIDVALIDITY compared
  // again, and a text that does not parse is skipped without an error.
  for (const auto& text : *ids) {
    auto id = ImapMessageId::parse(text);
    if (id && id->folder == folder && id->uid_validity == uid_validity) uids.push_back(id->uid);
  }
  // The column holds 64-bit integers; a value that does not fit a UID is left out, since the cast
  // would turn it into some other message's UID.
  for (std::int64_t uid : *failed)
    if (uid >= 0 && uid <= UINT32_MAX) uids.push_back(static_cast<std::uint32_t>(uid));
  std::sort(uids.begin(), uids.end());
  // A UID can be both stored and noted as failed. std::unique removes only neighbouring equals, so
  // the sort has to come first.
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

// To read on, pass the last entry of a page as after and keep now_ms the same. With rows (time
// 100, UID 9), (100, 5) and (200, 7) and a limit of 1, the page after (100, 9) holds (100, 5): the
// same time, but a lower UID, as UIDs run downwards within one time.
CacheResult<std::vector<ImapDue>> list_due_imap_failures(MailCache& db, std::string_view account_id,
                                                         std::string_view folder, std::int64_t uid_validity,
                                                         std::int64_t now_ms, const std::optional<ImapDue>& after,
                                                         std::int64_t limit) {
  // Longest due first; a page goes on after the last row of the page before it.
  const std::int64_t at = after ? after->next_attempt_at : INT64_MIN;
  // Without a previous page the two extremes let every due row through the paging condition.
  const std::int64_t below = after ? static_cast<std::int64_t>(after->uid) : INT64_MAX;
  // The limit is raised to at least 0 because SQLite takes a negative LIMIT as no limit at all.
  auto due = query(db,
                   "SELECT uid, next_attempt_at, ended_fetch FROM imap_unfetchable WHERE account_id = ?1 AND path = ?2 "
                   "AND uid_validity = ?3 AND next_attempt_at <= ?4 "
                   "AND (next_attempt_at > ?5 OR (next_attempt_at = ?5 AND uid < ?6)) "
                   "ORDER BY next_attempt_at, uid DESC LIMIT ?7",
                   {text_param(account_id), text_param(folder), int_param(uid_validity), int_param(now_ms),
                    int_param(at), int_param(below), int_param(std::max<std::int64_t>(0, limit))},
                   [](const Row& r) -> CacheResult<std::tuple<std::int64_t, std::int64_t, std::int64_t>> {
                     auto uid = r.integer(0);
                     if (!uid) return std::unexpected(uid.error());
                     auto next = r.integer(1);
                     if (!next) return std::unexpected(next.error());
                     auto ended = r.integer(2);
                     if (!ended) return std::unexpected(ended.error());
                     return std::tuple{*uid, *next, *ended};
                   });
  if (!due) return std::unexpected(due.error());
  std::vector<ImapDue> out;
  // IMAP UIDs are 32-bit and never 0, so other values are dropped. This happens after LIMIT was
  // applied, so a page may hold fewer entries than the limit and still not be the last.
  for (auto [uid, next, ended] : *due)
    if (uid > 0 && uid <= UINT32_MAX) out.push_back(ImapDue{static_cast<std::uint32_t>(uid), next, ended != 0});
  return out;
}

namespace {
// Moves a stored message to another id with everything kept under its id.
CacheResult<void> rename_message(MailCache& db, std::string_view account_id, std::string_view from,
                                 std::string_view to) {
  // A table that keys rows by provider_message_id needs its own statement here, or its rows stay
  // behind under the old id. With OR IGNORE, a row whose new id would break a uniqueness rule
  // keeps the old id and the rename goes on. The plain updates fail instead, which is why both
  // callers ask id_taken first.
  for (const char* sql : {"UPDATE messages SET provider_message_id = ?3 WHERE account_id = ?1 AND provider_message_id = ?2",
                          "UPDATE attachments SET provider_message_id = ?3 WHERE account_id = ?1 AND provider_message_id = ?2",
                          "UPDATE OR IGNORE ingested SET provider_message_id = ?3 WHERE account_id = ?1 AND provider_message_id = ?2",
                          "UPDATE OR IGNORE classified SET provider_message_id = ?3 WHERE account_id = ?1 AND provider_message_id = ?2",
                          "UPDATE OR IGNORE suggestions SET provider_message_id = ?3 WHERE account_id = ?1 AND provider_message_id = ?2"}) {
    // The first failure ends the loop with the earlier tables already updated; a caller that needs
    // all or nothing must hold a transaction around the call.
    auto done = execute(db, sql, {text_param(account_id), text_param(from), text_param(to)});
    if (!done) return done;
  }
  return {};
}

// Counts vanished rows too: they still occupy their id, so nothing may be renamed onto it.
CacheResult<bool> id_taken(MailCache& db, std::string_view account_id, std::string_view id) {
  auto taken = query_one(db, "SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND provider_message_id = ?2",
                         {text_param(account_id), text_param(id)}, integer_column(0));
  if (!taken) return std::unexpected(taken.error());
  return *taken != 0;
}

// The ids of one folder under one UIDVALIDITY lie between these two texts (the key's index).
std::pair<std::string, std::string> id_range(std::string_view folder, std::int64_t uid_validity) {
  std::string prefix = ImapMessageId::prefix(folder, uid_validity);
  std::string end = prefix.substr(0, prefix.size() - 1) + ">";  // '=' + 1
  // The prefix is moved only here, after the end has been cut from it.
  return {std::move(prefix), std::move(end)};
}

// True once the bytes hold the blank line that closes a mail header, with CRLF or bare LF line
// ends. A text that opens with a line break has an empty header, which the search for a doubled
// break would miss: "\r\nbody" is true by the first test, while "A: b\r\n" is false.
bool header_ends_in(std::string_view head) {
  return head.starts_with("\r\n") || head.starts_with("\n") || head.find("\r\n\r\n") != std::string_view::npos ||
         head.find("\n\n") != std::string_view::npos;
}
}  // namespace

// Renames rows from the former UIDVALIDITY to the current one without fetching the messages again.
// It needs both values and the server's list of sizes and header digests; lacking one of them it
// does nothing and succeeds. Rows it cannot match keep their former id, where
// adopt_former_imap_row can still find them.
CacheResult<void> reassociate_imap_folder(MailCache& db, std::string_view account_id, const FolderPresence& p) {
  if (!p.former_validity || !p.uid_validity || p.identities.empty()) return {};
  using Key = std::pair<std::int64_t, std::string>;  // size, header digest
  // The map is ordered by size first, which the lookup by size alone further down relies on.
  // Entries without a digest are left out, since size alone does not identify a message.
  std::map<Key, std::vector<std::uint32_t>> on_server;
  for (const auto& i : p.identities)
    if (!i.header_digest.empty()) on_server[{i.size, i.header_digest}].push_back(i.uid);
  const auto [prefix, end] = id_range(p.folder, *p.former_validity);
  struct Stored {
    std::int64_t rowid = 0;
    std::string id;
    std::int64_t size = 0;
  };
  // SQLite's length() counts bytes for a BLOB but characters for TEXT, so comparing it with the
  // server's size relies on raw being stored as a BLOB. The rowid is taken along for
  // read_blob_head.
  auto rows = query(db,
                    "SELECT rowid, provider_message_id, length(raw) FROM messages "
                    "WHERE account_id = ?1 AND provider_message_id > ?2 AND provider_message_id < ?3 "
                    "AND vanished = 0 AND folder = ?4 ORDER BY provider_message_id",
                    {text_param(account_id), text_param(prefix), text_param(end), text_param(p.folder)},
                    [](const Row& r) -> CacheResult<Stored> {
                      auto rowid = r.integer(0);
                      if (!rowid) return std::unexpected(rowid.error());
                      auto id = r.text(1);
                      if (!id) return std::unexpected(id.error());
                      auto size = r.integer(2);
                      if (!size) return std::unexpected(size.error());
                      return Stored{*rowid, std::move(*id), *size};
                    });
  if (!rows) return std::unexpected(rows.error());
  std::map<Key, std::vector<std::string>> in_cache;
  // An empty digest sorts before any other, so lower_bound lands on the first entry of that size
  // or, if there is none, on a larger one. With server sizes 500 and 900, a row of 600 lands on
  // 900, the sizes differ and the row is skipped.
  for (const auto& row : *rows) {
    // Only a size the server lists is worth reading the header of.
    if (on_server.lower_bound({row.size, std::string()}) == on_server.end() ||
        on_server.lower_bound({row.size, std::string()})->first.first != row.size)
      continue;
    // Capped, so that a large message is not read whole just to get at its header.
    auto head = read_blob_head(db, "messages", "raw", row.rowid, row.size, kMostHeaderBytes + 4, header_ends_in);
    if (!head) return std::unexpected(head.error());
    std::string digest = imap_header_digest(*head);
    if (!digest.empty()) in_cache[{row.size, std::move(digest)}].push_back(row.id);
  }
  // Only what is provably the same moves: one stored message and one on the server with
  // that size and header. Where either side has more, nothing tells them apart here; they
  // are fetched again and each takes the stored row whose bytes it has (adopt_former_imap_row).
  for (const auto& [key, ids] : in_cache) {
    auto it = on_server.find(key);
    // One stored row and one UID under a key make a move; two stored copies and one UID, or one
    // and two, make none.
    if (ids.size() != 1 || it == on_server.end() || it->second.size() != 1) continue;
    const std::string new_id = ImapMessageId{p.folder, *p.uid_validity, it->second.front()}.to_string();
    // The message may already be stored under its new id. That row stays, and the former one is
    // not renamed onto it.
    auto taken = id_taken(db, account_id, new_id);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) continue;
    if (auto moved = rename_message(db, account_id, ids.front(), new_id); !moved) return moved;
  }
  return {};
}

// Gives a message, known by its new id and its full bytes, the row it already had under the former
// UIDVALIDITY, along with what is kept under that id. Call it before the message is stored under
// provider_message_id: afterwards the id is taken and nothing is adopted.
CacheResult<void> adopt_former_imap_row(MailCache& db, std::string_view account_id, std::string_view folder,
                                        std::int64_t former_validity, std::string_view provider_message_id,
                                        std::string_view raw) {
  auto taken = id_taken(db, account_id, provider_message_id);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return {};
  const auto [prefix, end] = id_range(folder, former_validity);
  // The length is read from the row's header; only rows of that length have their bytes
  // compared.
  auto same = query_optional(db,
                             "SELECT provider_message_id FROM messages WHERE account_id = ?1 AND provider_message_id > ?2 "
                             "AND provider_message_id < ?3 AND vanished = 0 AND folder = ?4 AND length(raw) = ?5 "
                             "AND raw = ?6 ORDER BY provider_message_id LIMIT 1",
                             {text_param(account_id), text_param(prefix), text_param(end), text_param(folder),
                              int_param(static_cast<std::int64_t>(raw.size())), blob_param(raw)},
                             text_column(0));
  if (!same) return std::unexpected(same.error());
  // No stored row has these bytes, so there is nothing to adopt; that is a success, not an error.
  if (!*same) return {};
  // The renamed row leaves the former range, so of several identical copies each call takes
  // another one. They go in text order of their ids: UID 12 comes before UID 7.
  return rename_message(db, account_id, **same, provider_message_id);
}

// Drops noted failures that no longer stand for a message on the server, in two steps: first those
// under another UIDVALIDITY, then those whose UID the folder no longer holds.
CacheResult<void> release_imap_failures(MailCache& db, std::string_view account_id, const FolderPresence& p) {
  // A UIDVALIDITY the folder no longer has (or a folder the server no longer lists): its
  // UIDs name nothing the server holds.
  auto other = p.uid_validity
                   ? execute(db, "DELETE FROM imap_unfetchable WHERE account_id = ?1 AND path = ?2 AND uid_validity != ?3",
                             {text_param(account_id), text_param(p.folder), int_param(*p.uid_validity)})
                   : execute(db, "DELETE FROM imap_unfetchable WHERE account_id = ?1 AND path = ?2",
                             {text_param(account_id), text_param(p.folder)});
  if (!other) return other;
  // Without a UIDVALIDITY the delete above has removed all rows of the folder. A delta that names
  // nothing as gone gives no reason to check the rest.
  if (!p.uid_validity || (p.delta && p.gone.empty())) return {};
  auto uids = query(db, "SELECT uid FROM imap_unfetchable WHERE account_id = ?1 AND path = ?2 AND uid_validity = ?3",
                    {text_param(account_id), text_param(p.folder), int_param(*p.uid_validity)}, integer_column(0));
  if (!uids) return std::unexpected(uids.error());
  std::vector<std::uint32_t> gone;
  for (std::int64_t uid : *uids)
    if (uid >= 0 && uid <= UINT32_MAX &&
        !imap_folder_holds(p, ImapMessageId{p.folder, *p.uid_validity, static_cast<std::uint32_t>(uid)}))
      gone.push_back(static_cast<std::uint32_t>(uid));
  // Only UIDs found missing are cleared; the others keep their count and their next attempt time.
  return clear_imap_failures(db, account_id, p.folder, *p.uid_validity, gone);
}

std::int64_t imap_retry_delay_ms(std::int64_t attempts) {
  // After one failure the next run asks again (after the rest, a few at a time: a message
  // that cannot be served then costs little more than itself); after more, the wait grows.
  if (attempts <= 1) return 0;
  // The second failure is step 0 of the growing wait: 2 attempts pass 0, 4 attempts pass 2.
  return retry_wait_ms("IMAP_RETRY_BASE_MS", attempts - 2);
}

// Adds one failure to each UID and sets when it is due again. A first failure stores attempts 1
// and now_ms itself, a second stores 2 and now_ms plus the first wait. A UID listed twice in one
// call is counted twice.
CacheResult<void> note_imap_failures(MailCache& db, std::string_view account_id, std::string_view folder,
                                     std::int64_t uid_validity, const std::vector<std::uint32_t>& uids,
                                     std::string_view error, std::int64_t now_ms, bool ended_fetch) {
  for (std::uint32_t uid : uids) {
    auto before = query(db,
                        "SELECT attempts FROM imap_unfetchable WHERE account_id = ?1 AND path = ?2 "
                        "AND uid_validity = ?3 AND uid = ?4",
                        {text_param(account_id), text_param(folder), int_param(uid_validity), int_param(uid)},
                        integer_column(0));
    if (!before) return std::unexpected(before.error());
    // No row counts as 0 failures, as does a row that note_imap_interrupted created. The count is
    // worked out here and not in the SQL because the next attempt time depends on it.
    const std::int64_t attempts = (before->empty() ? 0 : before->front()) + 1;
    auto noted = execute(db,
                         "INSERT INTO imap_unfetchable (account_id, path, uid_validity, uid, attempts, "
                         "next_attempt_at, last_error, ended_fetch) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                         "ON CONFLICT(account_id, path, uid_validity, uid) DO UPDATE SET "
                         "attempts = excluded.attempts, next_attempt_at = excluded.next_attempt_at, "
                         "last_error = excluded.last_error, ended_fetch = excluded.ended_fetch",
                         {text_param(account_id), text_param(folder), int_param(uid_validity), int_param(uid),
                          int_param(attempts), int_param(now_ms + imap_retry_delay_ms(attempts)), text_param(error),
                          int_param(ended_fetch ? 1 : 0)});
    if (!noted) return noted;
  }
  return {};
}

CacheResult<void> note_imap_interrupted(MailCache& db, std::string_view account_id, std::string_view folder,
                                        std::int64_t uid_validity, const std::vector<std::uint32_t>& uids,
                                        std::string_view error, std::int64_t now_ms) {
  // The connection's fault, not the message's: owed again at once (asked for after the
  // rest, behind the others due), its count of failures left as it was.
  for (std::uint32_t uid : uids) {
    // attempts is missing from the update part on purpose: a row with 3 failures keeps 3, and its
    // next real failure makes 4. The next attempt time is still overwritten, so a longer wait set
    // earlier ends now.
    auto noted = execute(db,
                         "INSERT INTO imap_unfetchable (account_id, path, uid_validity, uid, attempts, "
                         "next_attempt_at, last_error, ended_fetch) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, 1) "
                         "ON CONFLICT(account_id, path, uid_validity, uid) DO UPDATE SET "
                         "next_attempt_at = excluded.next_attempt_at, last_error = excluded.last_error, "
                         "ended_fetch = 1",
                         {text_param(account_id), text_param(folder), int_param(uid_validity), int_param(uid),
                          int_param(now_ms), text_param(error)});
    if (!noted) return noted;
  }
  return {};
}

// Counts as a full failure with a fixed error text, timed by the current clock; ended_fetch takes
// its default argument.
CacheResult<void> add_imap_unfetchable(MailCache& db, std::string_view account_id, std::string_view folder,
                                       std::int64_t uid_validity, const std::vector<std::uint32_t>& uids) {
  return note_imap_failures(db, account_id, folder, uid_validity, uids, "no message content", now_millis());
}

// Deletes the rows, and with them the count, so a UID that fails again later starts at 1. A UID
// without a row is no error.
CacheResult<void> clear_imap_failures(MailCache& db, std::string_view account_id, std::string_view folder,
                                      std::int64_t uid_validity, const std::vector<std::uint32_t>& uids) {
  for (std::uint32_t uid : uids) {
    auto done = execute(db,
                        "DELETE FROM imap_unfetchable WHERE account_id = ?1 AND path = ?2 AND uid_validity = ?3 "
                        "AND uid = ?4",
                        {text_param(account_id), text_param(folder), int_param(uid_validity), int_param(uid)});
    if (!done) return done;
  }
  return {};
}

CacheResult<std::vector<ImapFailureRecord>> list_imap_failures(MailCache& db, std::string_view account_id) {
  return query(db,
               "SELECT path, uid_validity, uid, attempts, next_attempt_at, last_error FROM imap_unfetchable "
               "WHERE account_id = ?1 ORDER BY path, uid_validity, uid",
               {text_param(account_id)}, [](const Row& r) -> CacheResult<ImapFailureRecord> {
                 ImapFailureRecord f;
                 auto path = r.text(0);
                 if (!path) return std::unexpected(path.error());
                 f.folder = std::move(*path);
                 // Pointers into the record being built, for the 64-bit columns only; uid at
                 // column 2 is narrower and the texts at 0 and 5 are read apart.
                 for (auto [i, out] : {std::pair{1, &f.uid_validity}, std::pair{3, &f.attempts},
                                       std::pair{4, &f.next_attempt_at}}) {
                   auto v = r.integer(i);
                   if (!v) return std::unexpected(v.error());
                   *out = *v;
                 }
                 auto uid = r.integer(2);
                 if (!uid) return std::unexpected(uid.error());
                 f.uid = static_cast<std::uint32_t>(*uid);
                 auto error = r.text(5);
                 if (!error) return std::unexpected(error.error());
                 f.last_error = std::move(*error);
                 return f;
               });
}

// Gets path and cursor in one query, without the query per folder that list_folder_paths makes. A
// folder that has no cursor is still listed.
CacheResult<std::vector<FolderCursor>> list_folder_cursors(MailCache& db, std::string_view account_id) {
  return query(db, "SELECT path, delta_cursor FROM folders WHERE account_id = ?1", {text_param(account_id)},
               [](const Row& r) -> CacheResult<FolderCursor> {
                 auto path = r.text(0);
                 if (!path) return std::unexpected(path.error());
                 auto cursor = r.opt_text(1);
                 if (!cursor) return std::unexpected(cursor.error());
                 return FolderCursor{std::move(*path), std::move(*cursor)};
               });
}

}  // namespace quorvane::email
