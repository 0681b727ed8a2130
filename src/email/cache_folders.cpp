/*
 * Keeps the synchronisation position of each mail folder in the folders table, one row per account
 * and path. A run loads a FolderState, works from it and saves it back whole, or lists the states
 * or delta cursors of an entire account. Errors from SQL or from reading a column are passed up
 * unchanged, while a folder without a row counts as one not yet synchronised.
 */
#include "email/cache.hpp"

#include "email/cache_sql.hpp"

namespace app_lib::email {
using namespace cache_sql;

// ---- folder synchronisation state ----

CacheResult<FolderState> load_folder_state(MailCache& db, std::string_view account_id, std::string_view folder) {
  // The column numbers below follow the order of the SELECT list, and the values go into
  // FolderState by position, so a new column has to be added in all three places alike.
  auto row = query_optional(
      db, "SELECT uid_validity, highest_uid, backfill_uid, delta_cursor FROM folders WHERE account_id = ?1 AND path = ?2",
      {text_param(account_id), text_param(folder)}, [](const Row& r) -> CacheResult<FolderState> {
        auto validity = r.opt_integer(0);
        if (!validity) return std::unexpected(validity.error());
        auto highest = r.integer(1);
        if (!highest) return std::unexpected(highest.error());
        auto backfill = r.opt_integer(2);
        if (!backfill) return std::unexpected(backfill.error());
        auto cursor = r.opt_text(3);
        if (!cursor) return std::unexpected(cursor.error());
        return FolderState{*validity, *highest, *backfill, std::move(*cursor)};
      });
  if (!row) return std::unexpected(row.error());
  // No row is not an error: the caller gets a default FolderState and cannot tell it from a stored
  // row with the same values.
  return row->value_or(FolderState{});
}

CacheResult<void> save_folder_state(MailCache& db, std::string_view account_id, std::string_view folder,
                                    const FolderState& state) {
  // The update replaces all four values, including with NULL. If backfill_uid is stored as 40 and
  // the state passed has none, the 40 is erased, so start from the loaded state when changing just
  // one field.
  return execute(db,
                 "INSERT INTO folders (account_id, path, uid_validity, highest_uid, backfill_uid, delta_cursor)\n"
                 "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
                 "             ON CONFLICT(account_id, path) DO UPDATE SET\n"
                 "               uid_validity = excluded.uid_validity,\n"
                 "               highest_uid = excluded.highest_uid,\n"
                 "               backfill_uid = excluded.backfill_uid,\n"
                 "               delta_cursor = excluded.delta_cursor",
                 {text_param(account_id), text_param(folder), opt_int_param(state.uid_validity),
                  int_param(state.highest_uid), opt_int_param(state.backfill_uid), opt_text_param(state.delta_cursor)});
}

CacheResult<void> delete_folder_states(MailCache& db, std::string_view account_id) {
  // Removes the rows of all the account's folders; an account that has none is a success too.
  return execute(db, "DELETE FROM folders WHERE account_id = ?1", {text_param(account_id)});
}

CacheResult<std::vector<std::pair<std::string, FolderState>>> list_folder_paths(MailCache& db,
                                                                               std::string_view account_id) {
  // Reads the paths first and then each state with its own query, so 20 folders take 21 queries.
  // The first failure discards the whole list.
  auto paths = query(db, "SELECT path FROM folders WHERE account_id = ?1", {text_param(account_id)}, text_column(0));
  if (!paths) return std::unexpected(paths.error());
  std::vector<std::pair<std::string, FolderState>> out;
  out.reserve(paths->size());
  for (auto& path : *paths) {
    auto state = load_folder_state(db, account_id, path);
    if (!state) return std::unexpected(state.error());
    // The path is moved only now because load_folder_state above still needed it as a view.
    out.emplace_back(std::move(path), std::move(*state));
  }
  return out;
}

CacheResult<std::vector<FolderCursor>> list_folder_cursors(MailCache& db, std::string_view account_id) {
  return query(db, "SELECT path, delta_cursor FROM folders WHERE account_id = ?1", {text_param(account_id)},
               [](const Row& r) -> CacheResult<FolderCursor> {
                 auto path = r.text(0);
                 if (!path) return std::unexpected(path.error());
                 // A folder without a delta cursor stays in the list with an empty one, so the
                 // result has an entry for every folder row.
                 auto cursor = r.opt_text(1);
                 if (!cursor) return std::unexpected(cursor.error());
                 return FolderCursor{std::move(*path), std::move(*cursor)};
               });
}

}  // namespace app_lib::email
