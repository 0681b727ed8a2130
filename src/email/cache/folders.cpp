#include "email/cache/cache.hpp"

#include "email/cache/sql.hpp"
#include "email/imap/message_id.hpp"

#include <algorithm>
#include <map>
#include <cstdint>

namespace quorvane::email {
using namespace cache_sql;

// ---- folder synchronisation state ----

namespace {
CacheResult<std::optional<FolderState>> stored_folder_state(MailCache& db, std::string_view account_id,
                                                            std::string_view folder) {
  return query_optional(
      db,
      "SELECT uid_validity, highest_uid, backfill_uid, delta_cursor, highest_modseq, uid_next, message_count FROM folders "
      "WHERE account_id = ?1 AND path = ?2",
      {text_param(account_id), text_param(folder)}, [](const Row& r) -> CacheResult<FolderState> {
        auto validity = r.opt_integer(0);
        if (!validity) return std::unexpected(validity.error());
        auto highest = r.integer(1);
        if (!highest) return std::unexpected(highest.error());
        auto backfill = r.opt_integer(2);
        if (!backfill) return std::unexpected(backfill.error());
        auto cursor = r.opt_text(3);
        if (!cursor) return std::unexpected(cursor.error());
        FolderState state{*validity, *highest, *backfill, std::move(*cursor)};
        for (auto [column, field] : {std::pair{4, &state.highest_modseq}, std::pair{5, &state.uid_next},
                                     std::pair{6, &state.message_count}}) {
          auto v = r.opt_integer(column);
          if (!v) return std::unexpected(v.error());
          *field = *v;
        }
        return state;
      });
}
}  // namespace

CacheResult<FolderState> load_folder_state(MailCache& db, std::string_view account_id, std::string_view folder) {
  auto row = stored_folder_state(db, account_id, folder);
  if (!row) return std::unexpected(row.error());
  return row->value_or(FolderState{});
}

CacheResult<void> save_folder_state_if_changed(MailCache& db, std::string_view account_id, std::string_view folder,
                                               const FolderState& state) {
  // A row that cannot be read is written over, as save_folder_state would.
  if (auto stored = stored_folder_state(db, account_id, folder); stored && *stored && **stored == state) return {};
  return save_folder_state(db, account_id, folder, state);
}

CacheResult<void> save_folder_state(MailCache& db, std::string_view account_id, std::string_view folder,
                                    const FolderState& state) {
  return execute(db,
                 "INSERT INTO folders (account_id, path, uid_validity, highest_uid, backfill_uid, delta_cursor,\n"
                 "                     highest_modseq, uid_next, message_count)\n"
                 "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
                 "             ON CONFLICT(account_id, path) DO UPDATE SET\n"
                 "               uid_validity = excluded.uid_validity,\n"
                 "               highest_uid = excluded.highest_uid,\n"
                 "               backfill_uid = excluded.backfill_uid,\n"
                 "               delta_cursor = excluded.delta_cursor,\n"
                 "               highest_modseq = excluded.highest_modseq,\n"
                 "               uid_next = excluded.uid_next,\n"
                 "               message_count = excluded.message_count",
                 {text_param(account_id), text_param(folder), opt_int_param(state.uid_validity),
                  int_param(state.highest_uid), opt_int_param(state.backfill_uid), opt_text_param(state.delta_cursor),
                  opt_int_param(state.highest_modseq), opt_int_param(state.uid_next),
                  opt_int_param(state.message_count)});
}

CacheResult<void> delete_folder_states(MailCache& db, std::string_view account_id) {
  return execute(db, "DELETE FROM folders WHERE account_id = ?1", {text_param(account_id)});
}

CacheResult<std::vector<std::pair<std::string, FolderState>>> list_folder_paths(MailCache& db,
                                                                               std::string_view account_id) {
  auto paths = query(db, "SELECT path FROM folders WHERE account_id = ?1", {text_param(account_id)}, text_column(0));
  if (!paths) return std::unexpected(paths.error());
  std::vector<std::pair<std::string, FolderState>> out;
  out.reserve(paths->size());
  for (auto& path : *paths) {
    auto state = load_folder_state(db, account_id, path);
    if (!state) return std::unexpected(state.error());
    out.emplace_back(std::move(path), std::move(*state));
  }
  return out;
}

CacheResult<std::vector<std::uint32_t>> list_imap_held_uids(MailCache& db, std::string_view account_id,
                                                            std::string_view folder, std::int64_t uid_validity) {
  // The provider message ids of one folder and UIDVALIDITY share this prefix and end in
  // the UID's digits; ':' follows '9', so the range holds exactly them (the key's index).
  const std::string prefix = ImapMessageId::prefix(folder, uid_validity);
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
  for (const auto& text : *ids) {
    auto id = ImapMessageId::parse(text);
    if (id && id->folder == folder && id->uid_validity == uid_validity) uids.push_back(id->uid);
  }
  for (std::int64_t uid : *failed)
    if (uid >= 0 && uid <= UINT32_MAX) uids.push_back(static_cast<std::uint32_t>(uid));
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

CacheResult<std::vector<std::uint32_t>> list_due_imap_failures(MailCache& db, std::string_view account_id,
                                                               std::string_view folder, std::int64_t uid_validity,
                                                               std::int64_t now_ms, std::int64_t limit) {
  auto due = query(db,
                   "SELECT uid FROM imap_unfetchable WHERE account_id = ?1 AND path = ?2 AND uid_validity = ?3 "
                   "AND next_attempt_at <= ?4 ORDER BY next_attempt_at, uid DESC LIMIT ?5",
                   {text_param(account_id), text_param(folder), int_param(uid_validity), int_param(now_ms),
                    int_param(std::max<std::int64_t>(0, limit))},
                   integer_column(0));
  if (!due) return std::unexpected(due.error());
  std::vector<std::uint32_t> uids;
  for (std::int64_t uid : *due)
    if (uid > 0 && uid <= UINT32_MAX) uids.push_back(static_cast<std::uint32_t>(uid));
  return uids;
}

namespace {
// A Message-ID as both sides are compared: without surrounding blanks and angle brackets,
// A to Z folded.
std::string identity_key(std::string_view id) {
  while (!id.empty() && (id.front() == ' ' || id.front() == '\t' || id.front() == '<')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == ' ' || id.back() == '\t' || id.back() == '>' || id.back() == '\r' ||
                         id.back() == '\n'))
    id.remove_suffix(1);
  std::string key(id);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}
}  // namespace

CacheResult<void> reassociate_imap_folder(MailCache& db, std::string_view account_id, const FolderPresence& p) {
  if (!p.former_validity || !p.uid_validity || p.identities.empty()) return {};
  std::map<std::pair<std::string, std::int64_t>, std::vector<std::uint32_t>> by_identity;
  for (const auto& i : p.identities) {
    std::string key = identity_key(i.message_id);
    if (!key.empty()) by_identity[{std::move(key), i.size}].push_back(i.uid);
  }
  const std::string prefix = ImapMessageId::prefix(p.folder, *p.former_validity);
  const std::string end = prefix.substr(0, prefix.size() - 1) + ">";
  struct Stored {
    std::string id;
    std::string message_id;
    std::int64_t size = 0;
  };
  auto rows = query(db,
                    "SELECT provider_message_id, COALESCE(message_id, ''), length(raw) FROM messages "
                    "WHERE account_id = ?1 AND provider_message_id > ?2 AND provider_message_id < ?3 "
                    "AND vanished = 0 AND folder = ?4 ORDER BY provider_message_id",
                    {text_param(account_id), text_param(prefix), text_param(end), text_param(p.folder)},
                    [](const Row& r) -> CacheResult<Stored> {
                      auto id = r.text(0);
                      if (!id) return std::unexpected(id.error());
                      auto mid = r.text(1);
                      if (!mid) return std::unexpected(mid.error());
                      auto size = r.integer(2);
                      if (!size) return std::unexpected(size.error());
                      return Stored{std::move(*id), std::move(*mid), *size};
                    });
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    auto it = by_identity.find({identity_key(row.message_id), row.size});
    if (it == by_identity.end() || it->second.empty()) continue;
    const std::string new_id = ImapMessageId{p.folder, *p.uid_validity, it->second.back()}.to_string();
    it->second.pop_back();
    auto taken = query_one(db, "SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND provider_message_id = ?2",
                           {text_param(account_id), text_param(new_id)}, integer_column(0));
    if (!taken) return std::unexpected(taken.error());
    if (*taken) continue;
    for (const char* sql : {"UPDATE messages SET provider_message_id = ?3 WHERE account_id = ?1 AND provider_message_id = ?2",
                            "UPDATE attachments SET provider_message_id = ?3 WHERE account_id = ?1 AND provider_message_id = ?2",
                            "UPDATE OR IGNORE ingested SET provider_message_id = ?3 WHERE account_id = ?1 AND provider_message_id = ?2",
                            "UPDATE OR IGNORE classified SET provider_message_id = ?3 WHERE account_id = ?1 AND provider_message_id = ?2",
                            "UPDATE OR IGNORE suggestions SET provider_message_id = ?3 WHERE account_id = ?1 AND provider_message_id = ?2"}) {
      auto done = execute(db, sql, {text_param(account_id), text_param(row.id), text_param(new_id)});
      if (!done) return done;
    }
  }
  return {};
}

std::int64_t imap_retry_delay_ms(std::int64_t attempts) {
  // After one failure the next run asks again (alone, after the rest: a message that
  // cannot be served then costs only itself); after more, the wait grows.
  if (attempts <= 1) return 0;
  return retry_wait_ms("IMAP_RETRY_BASE_MS", attempts - 2);
}

CacheResult<void> note_imap_failures(MailCache& db, std::string_view account_id, std::string_view folder,
                                     std::int64_t uid_validity, const std::vector<std::uint32_t>& uids,
                                     std::string_view error, std::int64_t now_ms) {
  for (std::uint32_t uid : uids) {
    auto before = query(db,
                        "SELECT attempts FROM imap_unfetchable WHERE account_id = ?1 AND path = ?2 "
                        "AND uid_validity = ?3 AND uid = ?4",
                        {text_param(account_id), text_param(folder), int_param(uid_validity), int_param(uid)},
                        integer_column(0));
    if (!before) return std::unexpected(before.error());
    const std::int64_t attempts = (before->empty() ? 0 : before->front()) + 1;
    auto noted = execute(db,
                         "INSERT INTO imap_unfetchable (account_id, path, uid_validity, uid, attempts, "
                         "next_attempt_at, last_error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                         "ON CONFLICT(account_id, path, uid_validity, uid) DO UPDATE SET "
                         "attempts = excluded.attempts, next_attempt_at = excluded.next_attempt_at, "
                         "last_error = excluded.last_error",
                         {text_param(account_id), text_param(folder), int_param(uid_validity), int_param(uid),
                          int_param(attempts), int_param(now_ms + imap_retry_delay_ms(attempts)), text_param(error)});
    if (!noted) return noted;
  }
  return {};
}

CacheResult<void> add_imap_unfetchable(MailCache& db, std::string_view account_id, std::string_view folder,
                                       std::int64_t uid_validity, const std::vector<std::uint32_t>& uids) {
  return note_imap_failures(db, account_id, folder, uid_validity, uids, "no message content", now_millis());
}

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
