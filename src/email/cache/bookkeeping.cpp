/*
 * Records what has been done with an account's messages and what came out of it. The ingested and
 * classified tables are plain sets in which the presence of a row is the whole information,
 * suggestions holds case and reason pairs per message, and classifications holds one JSON result
 * per content key. None of these calls touches another's table, so a caller that replaces
 * suggestions must set the classified mark itself.
 */
#include "common/json.hpp"
#include "email/cache/cache.hpp"

#include "email/cache/sql.hpp"

namespace quorvane::email {
using namespace cache_sql;

// ---- web-interface bookkeeping ----

CacheResult<bool> is_message_ingested(MailCache& db, std::string_view account_id, std::string_view provider_message_id) {
  // COUNT(*) yields a row even when nothing matches, so an unknown message reads as 0 and not as a
  // missing row. The primary key keeps the count at 0 or 1.
  auto count = query_one(db, "SELECT COUNT(*) FROM ingested WHERE account_id = ?1 AND provider_message_id = ?2",
                         {text_param(account_id), text_param(provider_message_id)}, integer_column(0));
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

// OR IGNORE makes a repeated mark succeed without changing anything. The schema has no foreign key
// here, so the message need not be stored in the cache.
CacheResult<void> mark_message_ingested(MailCache& db, std::string_view account_id,
                                        std::string_view provider_message_id) {
  return execute(db, "INSERT OR IGNORE INTO ingested (account_id, provider_message_id) VALUES (?1, ?2)",
                 {text_param(account_id), text_param(provider_message_id)});
}

CacheResult<std::vector<std::string>> list_classified_ids(MailCache& db, std::string_view account_id) {
  return query(db, "SELECT provider_message_id FROM classified WHERE account_id = ?1 ORDER BY provider_message_id",
               {text_param(account_id)}, text_column(0));
}

// Repeatable like mark_message_ingested, but in a set of its own: either mark can exist without
// the other.
CacheResult<void> mark_message_classified(MailCache& db, std::string_view account_id,
                                          std::string_view provider_message_id) {
  return execute(db, "INSERT OR IGNORE INTO classified (account_id, provider_message_id) VALUES (?1, ?2)",
                 {text_param(account_id), text_param(provider_message_id)});
}

CacheResult<std::vector<SuggestionRow>> list_suggestion_rows(MailCache& db, std::string_view account_id) {
  // Covers the whole account, each row naming its message. There is no ORDER BY, so callers must
  // not rely on the order of the rows.
  return query(db, "SELECT provider_message_id, case_id, reason FROM suggestions WHERE account_id = ?1",
               {text_param(account_id)}, [](const Row& r) -> CacheResult<SuggestionRow> {
                 auto id = r.text(0);
                 if (!id) return std::unexpected(id.error());
                 auto case_id = r.text(1);
                 if (!case_id) return std::unexpected(case_id.error());
                 auto reason = r.text(2);
                 if (!reason) return std::unexpected(reason.error());
                 return SuggestionRow{std::move(*id), std::move(*case_id), std::move(*reason)};
               });
}

// One transaction: a failing pair (a repeated case id) leaves the message's earlier
// suggestions as they were, and a long list costs one commit rather than one per pair.
CacheResult<void> replace_message_suggestions(MailCache& db, std::string_view account_id,
                                              std::string_view provider_message_id,
                                              const std::vector<std::pair<std::string, std::string>>& suggestions) {
  auto group = Savepoint::begin(db);
  if (!group) return std::unexpected(group.error());
  auto deleted = execute(db, "DELETE FROM suggestions WHERE account_id = ?1 AND provider_message_id = ?2",
                         {text_param(account_id), text_param(provider_message_id)});
  if (!deleted) return deleted;
  // With an empty list the delete is the whole change, and front() must not be called. No row is
  // left then, so this table alone cannot tell a message without suggestions from one never
  // handled.
  if (!suggestions.empty()) {
    const auto& [first_case, first_reason] = suggestions.front();
    // The SQL is prepared once, with the first pair already bound, and reused for the others:
    // three pairs cost one prepare, two rebinds and three steps.
    auto insert = Statement::prepare(
        db, "INSERT INTO suggestions (account_id, provider_message_id, case_id, reason) VALUES (?1, ?2, ?3, ?4)",
        {text_param(account_id), text_param(provider_message_id), text_param(first_case), text_param(first_reason)});
    if (!insert) return std::unexpected(insert.error());
    for (std::size_t i = 0; i < suggestions.size(); ++i) {
      if (i > 0) {
        const auto& [case_id, reason] = suggestions[i];
        auto bound = insert->rebind(
            {text_param(account_id), text_param(provider_message_id), text_param(case_id), text_param(reason)});
        if (!bound) return bound;
      }
      // If case c1 comes twice, the second step fails on the key of account, message and case.
      // Returning here skips the commit, so the delete above does not last either.
      if (auto stepped = insert->step(); !stepped) return std::unexpected(stepped.error());
    }
  }
  return group->commit();
}

// An empty optional means no result is stored under this key, while a store failure comes back as
// the error. The lookup goes by content_key alone: snapshot_key is neither compared nor returned.
CacheResult<std::optional<std::string>> get_classification_json(MailCache& db, std::string_view account_id,
                                                                std::string_view content_key) {
  return query_optional(db, "SELECT result_json FROM classifications WHERE account_id = ?1 AND content_key = ?2",
                        {text_param(account_id), text_param(content_key)}, text_column(0));
}

CacheResult<void> put_classification_row(MailCache& db, std::string_view account_id, std::string_view content_key,
                                         std::string_view snapshot_key, std::string_view result_json) {
  // One row per account and content key: storing k with s1 and r1, then k with s2 and r2, leaves
  // only s2 and r2. Both columns are updated together so that the snapshot key belongs to the
  // result beside it.
  return execute(db,
                 "INSERT INTO classifications (account_id, content_key, snapshot_key, result_json) VALUES (?1, ?2, ?3, "
                 "?4)\n"
                 "             ON CONFLICT(account_id, content_key) DO UPDATE SET snapshot_key = excluded.snapshot_key, "
                 "result_json = excluded.result_json",
                 {text_param(account_id), text_param(content_key), text_param(snapshot_key), text_param(result_json)});
}

// The key names are what readers of the JSON look up, so they must stay as they are even if the
// struct's fields are renamed.
common::Json serialize_suggestion_row(const SuggestionRow& row) {
  common::Json j = common::Json::object();
  j["providerMessageId"] = row.provider_message_id;
  j["caseId"] = row.case_id;
  j["reason"] = row.reason;
  return j;
}

}  // namespace quorvane::email
