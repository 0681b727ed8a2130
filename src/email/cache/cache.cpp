#include "email/cache/cache.hpp"

#include "common/atomic_file.hpp"
#include "common/os_error.hpp"
#include "email/cache/sql.hpp"

#include <string>
#include <system_error>

namespace quorvane::email {
using namespace cache_sql;

namespace {

// ---- schema ----

constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  address TEXT NOT NULL,
  interval_secs INTEGER NOT NULL,
  last_sync_at INTEGER,
  status TEXT NOT NULL,
  sync_since TEXT
);
CREATE TABLE IF NOT EXISTS account_folders (
  account_id TEXT NOT NULL,
  folder_id TEXT NOT NULL,
  PRIMARY KEY (account_id, folder_id)
);
CREATE TABLE IF NOT EXISTS folders (
  account_id TEXT NOT NULL,
  path TEXT NOT NULL,
  uid_validity INTEGER,
  highest_uid INTEGER NOT NULL DEFAULT 0,
  backfill_uid INTEGER,
  delta_cursor TEXT,
  PRIMARY KEY (account_id, path)
);
CREATE TABLE IF NOT EXISTS messages (
  account_id TEXT NOT NULL,
  provider_message_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  message_id TEXT,
  sender TEXT NOT NULL,
  recipients TEXT NOT NULL,
  sent_at TEXT,
  subject TEXT NOT NULL,
  body_text TEXT NOT NULL,
  body_html TEXT,
  raw BLOB NOT NULL,
  in_reply_to TEXT,
  references_header TEXT,
  vanished INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, provider_message_id)
);
CREATE TABLE IF NOT EXISTS attachments (
  account_id TEXT NOT NULL,
  provider_message_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  filename TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  disposition TEXT,
  content_id TEXT,
  sha256 TEXT NOT NULL,
  bytes BLOB NOT NULL,
  PRIMARY KEY (account_id, provider_message_id, ordinal)
);
CREATE TABLE IF NOT EXISTS classifications (
  account_id TEXT NOT NULL,
  content_key TEXT NOT NULL,
  snapshot_key TEXT NOT NULL,
  result_json TEXT NOT NULL,
  PRIMARY KEY (account_id, content_key)
);
CREATE TABLE IF NOT EXISTS ingested (
  account_id TEXT NOT NULL,
  provider_message_id TEXT NOT NULL,
  PRIMARY KEY (account_id, provider_message_id)
);
CREATE TABLE IF NOT EXISTS suggestions (
  account_id TEXT NOT NULL,
  provider_message_id TEXT NOT NULL,
  case_id TEXT NOT NULL,
  reason TEXT NOT NULL,
  PRIMARY KEY (account_id, provider_message_id, case_id)
);
CREATE TABLE IF NOT EXISTS classified (
  account_id TEXT NOT NULL,
  provider_message_id TEXT NOT NULL,
  PRIMARY KEY (account_id, provider_message_id)
);
)";

// Indexes that keep the per-account reads of a big cache from walking every row (and the
// raw bytes stored in it): the message page in its order (the folder at the end, so a
// folder's page is filtered inside the index); a narrow one for what is counted or listed
// by folder (the page's total, the folder list); and the vanished rows with what the move
// detection compares, so that a batch reads its candidates from the index alone. Created
// at every opening, so files made before they existed gain them (once).
constexpr std::string_view kIndexes = R"(
CREATE INDEX IF NOT EXISTS messages_by_sent_at
  ON messages (account_id, vanished, sent_at, provider_message_id, folder);
CREATE INDEX IF NOT EXISTS messages_by_folder
  ON messages (account_id, vanished, folder);
CREATE INDEX IF NOT EXISTS vanished_messages
  ON messages (account_id, vanished, provider_message_id, message_id, sender) WHERE vanished = 1;
)";

// What the Graph side keeps beside the messages (graph.cpp), and the column and index
// that know a Graph message's folder by the folder's id. A file made before they existed
// gains them at its next opening; its Graph messages get their folder ids as the next runs
// see their folders.
constexpr std::string_view kGraphSchema = R"(
CREATE TABLE IF NOT EXISTS graph_folders (
  account_id TEXT NOT NULL,
  folder_id TEXT NOT NULL,
  path TEXT NOT NULL,
  listing INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, folder_id)
);
CREATE TABLE IF NOT EXISTS graph_listing (
  account_id TEXT NOT NULL,
  folder_id TEXT NOT NULL,
  provider_message_id TEXT NOT NULL,
  PRIMARY KEY (account_id, folder_id, provider_message_id)
);
CREATE TABLE IF NOT EXISTS graph_failures (
  account_id TEXT NOT NULL,
  provider_message_id TEXT NOT NULL,
  folder_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  attempts INTEGER NOT NULL,
  next_attempt_at INTEGER NOT NULL,
  last_error TEXT NOT NULL,
  PRIMARY KEY (account_id, provider_message_id)
);
CREATE TABLE IF NOT EXISTS graph_folder_failures (
  account_id TEXT NOT NULL,
  folder_id TEXT NOT NULL,
  attempts INTEGER NOT NULL,
  next_attempt_at INTEGER NOT NULL,
  last_error TEXT NOT NULL,
  PRIMARY KEY (account_id, folder_id)
);
)";
constexpr std::string_view kGraphIndexes = R"(
CREATE INDEX IF NOT EXISTS messages_by_folder_key
  ON messages (account_id, folder_key, vanished, provider_message_id) WHERE folder_key IS NOT NULL;
CREATE INDEX IF NOT EXISTS graph_failures_due
  ON graph_failures (account_id, next_attempt_at);
)";

// What an IMAP run keeps beside the folder marks: the UIDs that gave no message the cache
// could keep, so that the run's choice (what the server holds less what the cache holds)
// does not ask for them again.
constexpr std::string_view kImapSchema = R"(
CREATE TABLE IF NOT EXISTS imap_unfetchable (
  account_id TEXT NOT NULL,
  path TEXT NOT NULL,
  uid_validity INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  PRIMARY KEY (account_id, path, uid_validity, uid)
);
)";

// Adds a column to a table made before the column existed. The names are fixed texts of
// this file, never outside input.
CacheResult<void> ensure_column(MailCache& db, std::string_view table, std::string_view column,
                                std::string_view type) {
  const std::string count_sql =
      "SELECT COUNT(*) FROM pragma_table_info('" + std::string(table) + "') WHERE name = ?1";
  auto count = query_one(db, count_sql, {text_param(column)}, integer_column(0));
  if (!count) return std::unexpected(count.error());
  if (*count != 0) return {};
  return execute(db, "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " + std::string(type),
                 {});
}

}  // namespace

MailCache::~MailCache() {
  if (db_) sqlite3_close_v2(db_);
}

CacheResult<std::unique_ptr<MailCache>> open_email_cache(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto made = common::create_private_dirs(path.parent_path()); !made)
      return fail(common::os_error_text(made.error()));
  }
  const std::string utf8 = path.string();
  if (utf8_fault(utf8)) return fail("Invalid path: " + utf8);

  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(utf8.c_str(), &raw, flags, nullptr);
  // The connection is owned from here on, also when opening failed.
  auto cache = std::make_unique<MailCache>(raw);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    if ((rc & 0xff) == SQLITE_CANTOPEN) message += ": " + utf8;
    return fail(std::move(message));
  }
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return std::unexpected(sqlite_error(raw));
  if (sqlite3_exec(raw, std::string(kSchema).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite_error(raw));
  auto migrated = ensure_column(*cache, "accounts", "sync_since", "TEXT");
  if (!migrated) return std::unexpected(migrated.error());
  if (sqlite3_exec(raw, std::string(kIndexes).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite_error(raw));
  if (sqlite3_exec(raw, std::string(kGraphSchema).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite_error(raw));
  if (auto keyed = ensure_column(*cache, "messages", "folder_key", "TEXT"); !keyed) return std::unexpected(keyed.error());
  if (sqlite3_exec(raw, std::string(kGraphIndexes).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite_error(raw));
  if (sqlite3_exec(raw, std::string(kImapSchema).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite_error(raw));
  // What a folder's SELECT said, so that an unchanged folder is not listed again, what its
  // last listing left out by the sync start date, and a former UIDVALIDITY whose messages
  // are still listed; a file made before these existed reads them as absent, and its folders
  // are listed once more.
  for (const char* column : {"highest_modseq", "uid_next", "message_count", "outside_count", "former_uid_validity"})
    if (auto added = ensure_column(*cache, "folders", column, "INTEGER"); !added) return std::unexpected(added.error());
  // A UID that gave no message is tried again later, with a growing wait: its failures are
  // counted and dated, and one whose FETCH ended the run is asked for alone. Rows made
  // before these existed read as one failure, due now, of a FETCH that went on.
  for (auto [column, type] : {std::pair{"attempts", "INTEGER NOT NULL DEFAULT 1"},
                              std::pair{"next_attempt_at", "INTEGER NOT NULL DEFAULT 0"},
                              std::pair{"last_error", "TEXT NOT NULL DEFAULT ''"},
                              std::pair{"ended_fetch", "INTEGER NOT NULL DEFAULT 0"}})
    if (auto added = ensure_column(*cache, "imap_unfetchable", column, type); !added)
      return std::unexpected(added.error());
  return cache;
}

}  // namespace quorvane::email
