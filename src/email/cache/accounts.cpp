/*
 * Maps the account calls of the cache onto SQL over accounts and account_folders, and clears an
 * account out of the other tables when it is deleted. The functions keep nothing between calls:
 * each works on the connection it is handed and passes a store error back to its caller. Most
 * writes are a single statement that stands or falls alone. The two that need several differ:
 * replacing the folder selection is all or nothing, deleting an account goes table by table.
 */
#include "email/cache/cache.hpp"

#include "email/cache/sql.hpp"

#include <chrono>
#include <set>

namespace quorvane::email {
using namespace cache_sql;

// ---- accounts and selected folders ----

std::int64_t now_millis() {
  // The duration is cut to whole milliseconds, so 1500.9 ms gives 1500. The wall clock can be set
  // back, so a later stamp may be smaller than an earlier one.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// A new account starts with a 300 second interval, status 'ok' and no last_sync_at, which stays
// NULL until a stamped status change. It is a plain INSERT, so an id already present fails on the
// primary key instead of overwriting that account.
CacheResult<void> insert_account(MailCache& db, std::string_view id, std::string_view provider,
                                 std::string_view address, const std::optional<std::string>& sync_since) {
  return execute(db,
                 "INSERT INTO accounts (id, provider, address, interval_secs, status, sync_since) VALUES (?1, ?2, ?3, "
                 "300, 'ok', ?4)",
                 {text_param(id), text_param(provider), text_param(address), opt_text_param(sync_since)});
}

// Both columns are written on each call: a caller changing only the address must pass the current
// sync_since again.
CacheResult<void> update_account(MailCache& db, std::string_view id, std::string_view address,
                                 const std::optional<std::string>& sync_since) {
  return execute(db, "UPDATE accounts SET address = ?1, sync_since = ?2 WHERE id = ?3",
                 {text_param(address), opt_text_param(sync_since), text_param(id)});
}

// Without the stamp, last_sync_at keeps its earlier value. With it, status and time change in one
// statement, so a reader never finds one without the other.
CacheResult<void> set_account_status(MailCache& db, std::string_view id, std::string_view status, bool stamp) {
  if (stamp)
    return execute(db, "UPDATE accounts SET status = ?1, last_sync_at = ?2 WHERE id = ?3",
                   {text_param(status), int_param(now_millis()), text_param(id)});
  return execute(db, "UPDATE accounts SET status = ?1 WHERE id = ?2", {text_param(status), text_param(id)});
}

CacheResult<void> set_account_interval(MailCache& db, std::string_view id, std::int64_t seconds) {
  return execute(db, "UPDATE accounts SET interval_secs = ?1 WHERE id = ?2", {int_param(seconds), text_param(id)});
}

CacheResult<std::vector<AccountRow>> list_account_rows(MailCache& db) {
  return query(db,
               "SELECT id, provider, address, interval_secs, last_sync_at, status, sync_since FROM accounts ORDER BY "
               "address",
               {}, [](const Row& r) -> CacheResult<AccountRow> {
                 AccountRow a;
                 auto id = r.text(0);
                 if (!id) return std::unexpected(id.error());
                 auto provider = r.text(1);
                 if (!provider) return std::unexpected(provider.error());
                 auto address = r.text(2);
                 if (!address) return std::unexpected(address.error());
                 auto interval = r.integer(3);
                 if (!interval) return std::unexpected(interval.error());
                 // last_sync_at and sync_since are the nullable columns, hence the opt_ readers;
                 // the others are NOT NULL in the schema.
                 auto last = r.opt_integer(4);
                 if (!last) return std::unexpected(last.error());
                 auto status = r.text(5);
                 if (!status) return std::unexpected(status.error());
                 auto since = r.opt_text(6);
                 if (!since) return std::unexpected(since.error());
                 // The values are matched to AccountRow's fields by position. Several neighbours
                 // are strings, so a swapped pair would still compile.
                 return AccountRow{std::move(*id), std::move(*provider), std::move(*address), *interval, *last,
                                   std::move(*status), std::move(*since)};
               });
}

CacheResult<void> delete_account_data(MailCache& db, std::string_view id) {
  static constexpr std::string_view kDeletes[] = {
      "DELETE FROM graph_folder_failures WHERE account_id = ?1",
      "DELETE FROM graph_failures WHERE account_id = ?1", "DELETE FROM graph_listing WHERE account_id = ?1",
      "DELETE FROM graph_folders WHERE account_id = ?1",  "DELETE FROM imap_unfetchable WHERE account_id = ?1",
      "DELETE FROM ingested WHERE account_id = ?1",       "DELETE FROM suggestions WHERE account_id = ?1",
      "DELETE FROM classified WHERE account_id = ?1",     "DELETE FROM classifications WHERE account_id = ?1",
      "DELETE FROM attachments WHERE account_id = ?1",    "DELETE FROM messages WHERE account_id = ?1",
      "DELETE FROM folders WHERE account_id = ?1",        "DELETE FROM account_folders WHERE account_id = ?1",
      "DELETE FROM accounts WHERE id = ?1"};
  // The accounts row goes last on purpose. A failing statement ends the loop and, outside a
  // transaction, the earlier deletes stay; the account is then still listed and the call can be
  // repeated, as a DELETE that matches nothing succeeds. A new table keyed by account_id needs its
  // line ahead of the accounts one.
  for (auto sql : kDeletes) {
    auto done = execute(db, sql, {text_param(id)});
    if (!done) return done;
  }
  return {};
}

CacheResult<std::vector<std::string>> list_account_folder_ids(MailCache& db, std::string_view account_id) {
  // Sorted by id, so the order in which replace_account_folders was given the folders is not what
  // comes back.
  return query(db, "SELECT folder_id FROM account_folders WHERE account_id = ?1 ORDER BY folder_id",
               {text_param(account_id)}, text_column(0));
}

CacheResult<void> replace_account_folders(MailCache& db, std::string_view account_id,
                                          const std::vector<std::string>& folder_ids) {
  // A repeated id would fail on the key after the old selection is already deleted,
  // leaving the account with a cut-short selection; it is stored once instead.
  std::set<std::string_view> seen;
  // One transaction: a commit per row would sync the disk once per folder (thousands for a
  // big mailbox), and a failure part-way would keep a cut-short selection.
  auto savepoint = Savepoint::begin(db);
  if (!savepoint) return std::unexpected(savepoint.error());
  // The old rows go first, otherwise a folder that stays selected would collide with its own row
  // on the primary key.
  auto deleted = execute(db, "DELETE FROM account_folders WHERE account_id = ?1", {text_param(account_id)});
  if (!deleted) return deleted;
  for (const auto& folder : folder_ids) {
    // For a, b, a the third insert into the set reports false and two rows are written. The views
    // point into folder_ids, which outlives the set.
    if (!seen.insert(folder).second) continue;
    auto inserted = execute(db, "INSERT INTO account_folders (account_id, folder_id) VALUES (?1, ?2)",
                            {text_param(account_id), text_param(folder)});
    if (!inserted) return inserted;
  }
  // Only this makes the change last; the early returns above leave without it. An empty list
  // reaches it too and clears the selection.
  return savepoint->commit();
}

}  // namespace quorvane::email
