/*
 * Keeps a local SQLite store of mail accounts, folder sync state, messages, attachments and
 * classification results, and turns the stored rows into JSON. Each database function goes through
 * execute or one of the query helpers, which prepare a fresh Statement, bind the Params, step it
 * and hand rows to a mapping lambda as a Row. Row refuses values of an unexpected storage class or
 * with broken UTF-8, and errors travel back as CacheResult values. open_email_cache must come
 * first, as it creates the tables that the other functions expect. No function here opens a
 * transaction, so a group of writes is atomic only when the caller already has one open on the
 * same connection.
 */
#include "email/cache.hpp"

#include "common/base64.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "email/rules.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <set>
#include <system_error>

namespace app_lib::email {

namespace {

// ---- statement layer: one prepared statement per call, bound parameters only ----

struct Param {
  // Selects which of the two value fields is bound: integer for Integer, bytes for Text and Blob,
  // neither for Null. A default Param is therefore an SQL NULL.
  enum class Kind { Null, Integer, Text, Blob } kind = Kind::Null;
  std::int64_t integer = 0;
  // A view, not a copy. The bytes must stay alive until the statement is finalized, which holds
  // for arguments of execute and the query helpers because their Statement dies before the call
  // returns.
  std::string_view bytes;
};
Param null_param() { return Param{}; }
Param int_param(std::int64_t v) { return Param{Param::Kind::Integer, v, {}}; }
Param text_param(std::string_view v) { return Param{Param::Kind::Text, 0, v}; }
Param blob_param(std::string_view v) { return Param{Param::Kind::Blob, 0, v}; }
// An absent value becomes NULL, while a present but empty string stays an empty text. The view
// points into the caller's optional, so that object must outlive the statement.
Param opt_text_param(const std::optional<std::string>& v) { return v ? text_param(*v) : null_param(); }
Param opt_int_param(std::optional<std::int64_t> v) { return v ? int_param(*v) : null_param(); }

using Params = std::initializer_list<Param>;

// Reads the connection's most recent error, so it has to run right after the failing call, before
// another SQLite call on the same handle can overwrite the message or code.
CacheError sqlite_error(sqlite3* db) {
  return CacheError{sqlite3_errmsg(db), sqlite3_extended_errcode(db)};
}

// Code 0 marks an error that did not go through sqlite_error. A failed open is reported this way
// too, with SQLite's text but without its code.
std::unexpected<CacheError> fail(std::string message) { return std::unexpected(CacheError{std::move(message), 0}); }

// Names the storage class for the type errors of Row. SQLite has five classes, so the default
// branch is reached for blobs.
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

// Where UTF-8 decoding fails: the valid prefix length and the length of the bad sequence
// (0 when the text ends inside a sequence). Same rules as the standard decoders.
std::optional<std::string> utf8_fault(std::string_view s) {
  // Bytes are compared as unsigned, because with a signed char every byte from 0x80 up would be
  // negative and pass the ASCII test below.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // Bounds for the second byte only. The lead bytes E0, ED, F0 and F4 narrow them to shut out
    // overlong forms, the surrogates U+D800 to U+DFFF and values above U+10FFFF. For example ED A0
    // 80 fails because A0 is above the 9F limit.
    unsigned char lo = 0x80, hi = 0xBF;
    // The range starts at C2 because C0 and C1 could only begin overlong forms of ASCII
    // characters.
    if (c >= 0xC2 && c <= 0xDF) width = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Reached for a stray continuation byte (80 to BF) and for bytes that never start a
      // sequence: C0, C1 and F5 to FF.
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    std::size_t k = 1;
    for (; k < width; ++k) {
      // The text stops inside a sequence that was good so far. E2 82 alone passes k = 1, then
      // finds no byte at k = 2 and reports an incomplete sequence from index 0.
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const unsigned char b = p[i + k];
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      // Here k equals the number of acceptable bytes before the bad one. E2 28 A1 fails at k = 1
      // and reports 1 byte, E2 82 28 fails at k = 2 and reports 2, both counted from the lead
      // byte's index.
      if (b < l || b > h) return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
    }
    i += width;
  }
  return std::nullopt;
}

// One row of a running statement, read by column index with the store's storage rules.
class Row {
 public:
  // Borrows the statement and does not finalize it. A Row shows whatever row the statement
  // currently stands on, so it is of use only until the next step; the values its methods return
  // are copies and outlive that.
  explicit Row(sqlite3_stmt* st) : st_(st) {}

  // Accepts only a stored text. SQLite itself would convert a number or blob on request, so the
  // storage class is checked before the value is read, and a NULL is an error here as well.
  CacheResult<std::string> text(int i) const {
    if (sqlite3_column_type(st_, i) != SQLITE_TEXT) return type_error(i);
    return checked_text(i);
  }
  // Differs from text only in that NULL yields an empty optional. A wrong storage class or broken
  // UTF-8 is still an error and is not turned into an absent value.
  CacheResult<std::optional<std::string>> opt_text(int i) const {
    const int type = sqlite3_column_type(st_, i);
    if (type == SQLITE_NULL) return std::optional<std::string>{};
    if (type != SQLITE_TEXT) return type_error(i);
    auto t = checked_text(i);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
  }
  // A Real value is refused too, instead of being cut to a whole number by sqlite3_column_int64.
  CacheResult<std::int64_t> integer(int i) const {
    if (sqlite3_column_type(st_, i) != SQLITE_INTEGER) return type_error(i);
    return static_cast<std::int64_t>(sqlite3_column_int64(st_, i));
  }
  CacheResult<std::optional<std::int64_t>> opt_integer(int i) const {
    const int type = sqlite3_column_type(st_, i);
    if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
    if (type != SQLITE_INTEGER) return type_error(i);
    return std::optional<std::int64_t>(sqlite3_column_int64(st_, i));
  }
  CacheResult<std::string> bytes(int i) const {
    if (sqlite3_column_type(st_, i) != SQLITE_BLOB) return type_error(i);
    const void* data = sqlite3_column_blob(st_, i);
    const int len = sqlite3_column_bytes(st_, i);
    // SQLite returns a null pointer for a blob of length zero, so an empty blob must be caught
    // before a string is built from the pointer. A NULL column never gets this far, since the type
    // check has refused it.
    if (!data || len <= 0) return std::string();
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(len));
  }

 private:
  std::unexpected<CacheError> type_error(int i) const {
    // sqlite3_column_name can return null when memory runs out, so the message falls back to an
    // empty name.
    const char* name = sqlite3_column_name(st_, i);
    return fail(std::string("Invalid column type ") + storage_class_name(sqlite3_column_type(st_, i)) +
                " at index: " + std::to_string(i) + ", name: " + (name ? name : ""));
  }
  CacheResult<std::string> checked_text(int i) const {
    // The text is fetched before its length: sqlite3_column_bytes then reports the size of that
    // same UTF-8 form. Building the string from pointer and length also keeps any NUL characters
    // inside the text.
    const auto* data = sqlite3_column_text(st_, i);
    const int len = sqlite3_column_bytes(st_, i);
    std::string value = data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)) : "";
    // SQLite does not verify that a text column holds valid UTF-8, so the check is made on each
    // read. One bad value fails the read instead of passing on damaged text.
    if (auto fault = utf8_fault(value))
      return fail("Conversion error from type Text at index: " + std::to_string(i) + ", " + *fault);
    return value;
  }
  sqlite3_stmt* st_;
};

// A prepared statement with its parameters bound; finalized when dropped.
class Statement {
 public:
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Takes the handle over and leaves null in the source, so that exactly one object finalizes it.
  // Copying is deleted for the same reason. prepare relies on this move when it returns its local
  // statement.
  Statement(Statement&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
  ~Statement() {
    if (st_) sqlite3_finalize(st_);
  }

  // Compiles the SQL and binds the params in list order, the first to ?1, the second to ?2 and so
  // on. The SQL is passed with its length, so the view needs no terminating NUL.
  static CacheResult<Statement> prepare(MailCache& cache, std::string_view sql, Params params) {
    sqlite3* db = cache.handle();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
      if (st) sqlite3_finalize(st);
      return std::unexpected(sqlite_error(db));
    }
    // The handle gets its owner before the checks that follow, so each early return below
    // finalizes it.
    Statement stmt(db, st);
    // For numbered parameters this is the highest number used, not the number of uses. The count
    // query of list_message_page mentions ?2 twice and still needs two params.
    const int needed = sqlite3_bind_parameter_count(st);
    if (static_cast<std::size_t>(needed) != params.size())
      return fail("Wrong number of parameters passed to query. Got " + std::to_string(params.size()) + ", needed " +
                  std::to_string(needed));
    int index = 1;
    for (const Param& p : params) {
      int rc = SQLITE_OK;
      // A null data pointer would bind NULL; empty values point at a static empty text.
      const char* data = p.bytes.data() ? p.bytes.data() : "";
      switch (p.kind) {
        case Param::Kind::Null: rc = sqlite3_bind_null(st, index); break;
        case Param::Kind::Integer: rc = sqlite3_bind_int64(st, index, p.integer); break;
        // SQLITE_STATIC tells SQLite to keep the pointer without copying, which avoids a second
        // copy of large mail bodies but ties the statement to the lifetime of the caller's data.
        case Param::Kind::Text:
          rc = sqlite3_bind_text64(st, index, data, p.bytes.size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        case Param::Kind::Blob: rc = sqlite3_bind_blob64(st, index, data, p.bytes.size(), SQLITE_STATIC); break;
      }
      if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db));
      ++index;
    }
    return stmt;
  }

  // True: a row is ready; false: done.
  CacheResult<bool> step() {
    // A statement that writes does its work here, not in prepare, so constraint and lock errors
    // appear from this call. The message is read from the connection at once, before the statement
    // is finalized.
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(sqlite_error(db_));
  }
  Row row() const { return Row(st_); }

 private:
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_;
  sqlite3_stmt* st_;
};

// Steps until the statement is done and drops any rows. Matching no row is a success, so an UPDATE
// or DELETE for an unknown id reports no error. Outside a transaction each call commits by itself.
CacheResult<void> execute(MailCache& db, std::string_view sql, Params params) {
  auto st = Statement::prepare(db, sql, params);
  if (!st) return std::unexpected(st.error());
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

// Runs the query and collects one mapped value per row. The map must return a CacheResult, whose
// value_type becomes the element type. No rows give an empty vector, while one row that fails to
// map discards the rows already gathered and returns its error.
template <class Map>
auto query(MailCache& db, std::string_view sql, Params params, Map map)
    -> CacheResult<std::vector<typename std::invoke_result_t<Map, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<Map, const Row&>::value_type;
  auto st = Statement::prepare(db, sql, params);
  if (!st) return std::unexpected(st.error());
  std::vector<T> out;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    auto value = map(st->row());
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
}

// Steps once, so only the first row is looked at and later ones are ignored. The outer result
// tells an error from success, the inner optional tells a missing row from a found one; callers
// have to check both.
template <class Map>
auto query_optional(MailCache& db, std::string_view sql, Params params, Map map)
    -> CacheResult<std::optional<typename std::invoke_result_t<Map, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<Map, const Row&>::value_type;
  auto st = Statement::prepare(db, sql, params);
  if (!st) return std::unexpected(st.error());
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<T>{};
  auto value = map(st->row());
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

// For queries that must yield a row, such as COUNT(*), which gives one even over an empty table.
// With other queries a missing row becomes an error here.
template <class Map>
auto query_one(MailCache& db, std::string_view sql, Params params, Map map)
    -> CacheResult<typename std::invoke_result_t<Map, const Row&>::value_type> {
  auto value = query_optional(db, sql, params, map);
  if (!value) return std::unexpected(value.error());
  if (!*value) return fail("Query returned no rows");
  // The first star opens the CacheResult, the second the optional inside it; both were checked
  // above.
  return std::move(**value);
}

// Makes a map for single-column queries. The index is captured by value because the lambda
// outlives this call.
auto text_column(int i) {
  return [i](const Row& r) { return r.text(i); };
}
auto integer_column(int i) {
  return [i](const Row& r) { return r.integer(i); };
}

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

// Adds a column to a table made before the column existed. The names are fixed texts of
// this file, never outside input.
CacheResult<void> ensure_column(MailCache& db, std::string_view table, std::string_view column,
                                std::string_view type) {
  const std::string count_sql =
      "SELECT COUNT(*) FROM pragma_table_info('" + std::string(table) + "') WHERE name = ?1";
  auto count = query_one(db, count_sql, {text_param(column)}, integer_column(0));
  if (!count) return std::unexpected(count.error());
  // Makes the call repeatable: open_email_cache runs it on every open, and adding an existing
  // column would be an error in SQLite.
  if (*count != 0) return {};
  return execute(db, "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " + std::string(type),
                 {});
}

}  // namespace

MailCache::~MailCache() {
  // The v2 form puts off the real closing until the last statement is finalized, where the plain
  // form would refuse with a busy error. The handle can be null when SQLite could not allocate a
  // connection.
  if (db_) sqlite3_close_v2(db_);
}

// Creates the folder, opens or creates the database, sets the lock wait, then brings the schema up
// to date. It can be run on an existing store, because every schema step leaves tables and columns
// that are already there alone.
CacheResult<std::unique_ptr<MailCache>> open_email_cache(const std::filesystem::path& path) {
  // A bare file name has no parent, and there is then no folder to create. Folders that already
  // exist are not an error for create_directories.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(common::os_error_text(ec.value()));
  }
  const std::string utf8 = path.string();
  if (utf8_fault(utf8)) return fail("Invalid path: " + utf8);

  sqlite3* raw = nullptr;
  // NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not use one
  // MailCache at the same moment. URI means that a path beginning with "file:" is read as a URI.
  // EXRESCODE makes the open call itself return extended codes.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(utf8.c_str(), &raw, flags, nullptr);
  // The connection is owned from here on, also when opening failed.
  auto cache = std::make_unique<MailCache>(raw);
  if (rc != SQLITE_OK) {
    // Without a handle there is no connection to ask for a message, so the general text for the
    // code is used instead.
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    // The primary code sits in the low 8 bits of an extended one. SQLITE_CANTOPEN_ISDIR is 526,
    // and 526 & 0xff is 14, which is SQLITE_CANTOPEN, so the variants get the path appended too.
    if ((rc & 0xff) == SQLITE_CANTOPEN) message += ": " + utf8;
    return fail(std::move(message));
  }
  // Waits up to 5000 ms for another connection's lock before giving up with a busy error. It is
  // set before the schema runs, because creating tables can meet such a lock as well.
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return std::unexpected(sqlite_error(raw));
  if (sqlite3_exec(raw, std::string(kSchema).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite_error(raw));
  // CREATE TABLE IF NOT EXISTS does not touch a table that is already there. A column added only
  // to kSchema would thus reach new databases but not existing ones, hence this separate step.
  auto migrated = ensure_column(*cache, "accounts", "sync_since", "TEXT");
  if (!migrated) return std::unexpected(migrated.error());
  return cache;
}

// ---- accounts and selected folders ----

std::int64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0 instead of a negative time.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// A new account starts with a 300 second interval, the status 'ok' and a NULL last_sync_at, which
// stays so until set_account_status is called with stamp. An id that is already present fails on
// the primary key.
CacheResult<void> insert_account(MailCache& db, std::string_view id, std::string_view provider,
                                 std::string_view address, const std::optional<std::string>& sync_since) {
  return execute(db,
                 "INSERT INTO accounts (id, provider, address, interval_secs, status, sync_since) VALUES (?1, ?2, ?3, "
                 "300, 'ok', ?4)",
                 {text_param(id), text_param(provider), text_param(address), opt_text_param(sync_since)});
}

// Overwrites both columns, so passing no sync_since clears a stored one. The provider and the sync
// results of the account stay as they are.
CacheResult<void> update_account(MailCache& db, std::string_view id, std::string_view address,
                                 const std::optional<std::string>& sync_since) {
  return execute(db, "UPDATE accounts SET address = ?1, sync_since = ?2 WHERE id = ?3",
                 {text_param(address), opt_text_param(sync_since), text_param(id)});
}

// With stamp the current time is stored along with the status. Without it last_sync_at keeps its
// old value, so a status can change without looking like a completed sync.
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
  // The lambda reads columns by position, so the SELECT list, the indexes 0 to 6 and the order of
  // the values in the returned AccountRow have to change together.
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
                 auto last = r.opt_integer(4);
                 if (!last) return std::unexpected(last.error());
                 auto status = r.text(5);
                 if (!status) return std::unexpected(status.error());
                 auto since = r.opt_text(6);
                 if (!since) return std::unexpected(since.error());
                 return AccountRow{std::move(*id), std::move(*provider), std::move(*address), *interval, *last,
                                   std::move(*status), std::move(*since)};
               });
}

// The schema declares no foreign keys, so nothing cascades and each table with account data has to
// be listed here. The accounts row goes last: if an earlier delete fails, the account is still
// present and the deletion can be run again.
CacheResult<void> delete_account_data(MailCache& db, std::string_view id) {
  static constexpr std::string_view kDeletes[] = {
      "DELETE FROM ingested WHERE account_id = ?1",       "DELETE FROM suggestions WHERE account_id = ?1",
      "DELETE FROM classified WHERE account_id = ?1",     "DELETE FROM classifications WHERE account_id = ?1",
      "DELETE FROM attachments WHERE account_id = ?1",    "DELETE FROM messages WHERE account_id = ?1",
      "DELETE FROM folders WHERE account_id = ?1",        "DELETE FROM account_folders WHERE account_id = ?1",
      "DELETE FROM accounts WHERE id = ?1"};
  for (auto sql : kDeletes) {
    auto done = execute(db, sql, {text_param(id)});
    if (!done) return done;
  }
  return {};
}

CacheResult<std::vector<std::string>> list_account_folder_ids(MailCache& db, std::string_view account_id) {
  return query(db, "SELECT folder_id FROM account_folders WHERE account_id = ?1 ORDER BY folder_id",
               {text_param(account_id)}, text_column(0));
}

CacheResult<void> replace_account_folders(MailCache& db, std::string_view account_id,
                                          const std::vector<std::string>& folder_ids) {
  // A repeated id would fail on the key after the old selection is already deleted,
  // leaving the account with a cut-short selection; it is stored once instead.
  std::set<std::string_view> seen;
  // The old selection goes first, so an empty list leaves the account with no selected folders.
  auto deleted = execute(db, "DELETE FROM account_folders WHERE account_id = ?1", {text_param(account_id)});
  if (!deleted) return deleted;
  for (const auto& folder : folder_ids) {
    // Skips an id met before: "a", "b", "a" stores two rows. The set holds views into folder_ids,
    // which stays unchanged during the loop.
    if (!seen.insert(folder).second) continue;
    auto inserted = execute(db, "INSERT INTO account_folders (account_id, folder_id) VALUES (?1, ?2)",
                            {text_param(account_id), text_param(folder)});
    if (!inserted) return inserted;
  }
  return {};
}

// ---- folder synchronisation state ----

CacheResult<FolderState> load_folder_state(MailCache& db, std::string_view account_id, std::string_view folder) {
  // A folder without a row is not an error; the caller gets a default FolderState and cannot tell
  // it from a stored one with the same values. A row with a wrongly typed column does fail.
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
  return row->value_or(FolderState{});
}

// Writes the whole state, and an absent optional overwrites a stored value with NULL. A caller
// that wants to change one field has to load the state first, as apply_graph_batch does.
CacheResult<void> save_folder_state(MailCache& db, std::string_view account_id, std::string_view folder,
                                    const FolderState& state) {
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

// Forgets the sync positions of all folders of the account but keeps its messages. The next
// load_folder_state for such a folder returns the default state.
CacheResult<void> delete_folder_states(MailCache& db, std::string_view account_id) {
  return execute(db, "DELETE FROM folders WHERE account_id = ?1", {text_param(account_id)});
}

CacheResult<std::vector<std::pair<std::string, FolderState>>> list_folder_paths(MailCache& db,
                                                                               std::string_view account_id) {
  // The paths are read to the end before the states are loaded one by one with a second query
  // each. One state that cannot be read fails the whole list. No order is requested, so callers
  // cannot count on one.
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

// Reads just the path and cursor, so unreadable uid columns do not matter here, unlike in
// list_folder_paths. A folder without a stored cursor is listed with an empty optional.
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

// ---- messages and attachments ----

namespace {
bool is_bracket(char c) { return c == '<' || c == '>'; }

// Removes any run of angle brackets at both ends and leaves those in the middle: "<<a@b>>" becomes
// "a@b", and "<>" becomes empty.
std::string strip_brackets(std::string text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_bracket(text[begin])) ++begin;
  while (end > begin && is_bracket(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Works without the locale, and bytes of multi-byte UTF-8 characters pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Gathers the hidden messages that upsert_message may revive. A NULL message id becomes an empty
// text, which can never match because find_moved_message gives up on an empty wanted id.
CacheResult<std::vector<VanishedRow>> list_vanished_rows(MailCache& db, std::string_view account_id) {
  return query(db, "SELECT provider_message_id, message_id, sender FROM messages WHERE account_id = ?1 AND vanished = 1",
               {text_param(account_id)}, [](const Row& r) -> CacheResult<VanishedRow> {
                 auto id = r.text(0);
                 if (!id) return std::unexpected(id.error());
                 auto message_id = r.opt_text(1);
                 if (!message_id) return std::unexpected(message_id.error());
                 auto sender = r.text(2);
                 if (!sender) return std::unexpected(sender.error());
                 return VanishedRow{std::move(*id), message_id->value_or(""), std::move(*sender), true};
               });
}
}  // namespace

// Looks for the hidden row that holds the same mail as an incoming one, and returns that row's
// provider id. Both the message id and the sender must agree, and the first match in the order of
// the candidates wins.
std::optional<std::string> find_moved_message(const std::vector<VanishedRow>& candidates, std::string_view message_id,
                                              std::string_view sender) {
  // Trims first so that the brackets are at the ends when they are stripped: " <ABC@Host> "
  // becomes "abc@host".
  const std::string wanted_id = lowercase_unicode(strip_brackets(common::trim_unicode(message_id)));
  // Mail without a message id is never treated as moved. Otherwise two unrelated messages from one
  // sender, both lacking an id, would be taken for the same mail.
  if (wanted_id.empty() || candidates.empty()) return std::nullopt;
  const std::string wanted_sender = lowercase_unicode(common::trim_unicode(sender));
  for (const auto& c : candidates) {
    if (!c.vanished) continue;
    if (!equal_ignore_ascii_case(strip_brackets(common::trim_unicode(c.message_id)), wanted_id)) continue;
    if (!equal_ignore_ascii_case(common::trim_unicode(c.sender), wanted_sender)) continue;
    return c.provider_message_id;
  }
  return std::nullopt;
}

// Stores a message in one of two ways. If a vanished row holds the same mail, that row is given
// the new key and folder, which is how a move between folders is followed. Otherwise a row is
// inserted, or the row already under this key is refreshed. Either way the message ends up
// visible.
CacheResult<void> upsert_message(MailCache& db, std::string_view account_id, std::string_view provider_message_id,
                                 std::string_view folder, const ParsedMessage& m, std::string_view raw) {
  auto candidates = list_vanished_rows(db, account_id);
  if (!candidates) return std::unexpected(candidates.error());
  // When the incoming key already has a row, another row cannot be moved onto it (the key
  // is taken): the message is then stored under its own row, which a matching vanished
  // row of that same key still takes over as a move. Without this the batch would stop on
  // the uniqueness error at the same message in every later run.
  auto own = query_one(db, "SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND provider_message_id = ?2",
                       {text_param(account_id), text_param(provider_message_id)}, integer_column(0));
  if (!own) return std::unexpected(own.error());
  // Suppose K2 arrives, already has a row, and a vanished K1 holds the same mail. K1 is dropped
  // from the candidates and K2's own row is refreshed below. If K2's row is itself the vanished
  // one it stays a candidate, and the update then sets the key to the value it already has.
  if (*own > 0)
    std::erase_if(*candidates, [&](const VanishedRow& c) { return c.provider_message_id != provider_message_id; });

  auto moved = find_moved_message(*candidates, m.message_id.value_or(""), m.sender);
  if (moved) {
    // The message id, sender, recipients and reply headers are not written, since the match was
    // made on id and sender and the row keeps what it had.
    return execute(db,
                   "UPDATE messages SET provider_message_id = ?1, folder = ?2, vanished = 0, raw = ?3, body_text = ?4, "
                   "body_html = ?5, subject = ?6, sent_at = ?7\n"
                   "                 WHERE account_id = ?8 AND provider_message_id = ?9",
                   {text_param(provider_message_id), text_param(folder), blob_param(raw), text_param(m.body_text),
                    opt_text_param(m.body_html), text_param(m.subject), opt_text_param(m.sent_at),
                    text_param(account_id), text_param(*moved)});
  }
  // When the key exists, only the folder, raw bytes, bodies and the vanished flag are refreshed;
  // the subject, sender, date and other header columns stay as first stored.
  return execute(db,
                 "INSERT INTO messages (\n"
                 "                account_id, provider_message_id, folder, message_id, sender, recipients, sent_at, "
                 "subject,\n"
                 "                body_text, body_html, raw, in_reply_to, references_header, vanished\n"
                 "             ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 0)\n"
                 "             ON CONFLICT(account_id, provider_message_id) DO UPDATE SET\n"
                 "                folder = excluded.folder,\n"
                 "                raw = excluded.raw,\n"
                 "                body_text = excluded.body_text,\n"
                 "                body_html = excluded.body_html,\n"
                 "                vanished = 0",
                 {text_param(account_id), text_param(provider_message_id), text_param(folder),
                  opt_text_param(m.message_id), text_param(m.sender), text_param(m.recipients),
                  opt_text_param(m.sent_at), text_param(m.subject), text_param(m.body_text),
                  opt_text_param(m.body_html), blob_param(raw), opt_text_param(m.in_reply_to),
                  opt_text_param(m.references_header)});
}

// Hides the message without deleting it. Pages and folder names leave it out, get_message_row
// still finds it, and upsert_message can bring it back when the same mail turns up under another
// key.
CacheResult<void> mark_message_vanished(MailCache& db, std::string_view account_id,
                                        std::string_view provider_message_id) {
  return execute(db, "UPDATE messages SET vanished = 1 WHERE account_id = ?1 AND provider_message_id = ?2",
                 {text_param(account_id), text_param(provider_message_id)});
}

namespace {
// The two overloads let write_attachment_rows take pairs that hold an attachment as well as pairs
// that point at one. The pointer must not be null.
const ParsedAttachment& attachment_of(const ParsedAttachment& a) { return a; }
const ParsedAttachment& attachment_of(const ParsedAttachment* a) { return *a; }

// The pairs hold the attachments or point at them, so a stored message's attachment bytes
// are not copied on their way into the table.
template <class Pairs>
CacheResult<void> write_attachment_rows(MailCache& db, std::string_view account_id,
                                        std::string_view provider_message_id, const Pairs& attachments) {
  // Deleting first keeps no leftovers when the message now has fewer attachments, and frees the
  // ordinals for the inserts. An empty list thus just removes the old rows. Ordinals within one
  // list must differ, as they are part of the key.
  auto deleted = execute(db, "DELETE FROM attachments WHERE account_id = ?1 AND provider_message_id = ?2",
                         {text_param(account_id), text_param(provider_message_id)});
  if (!deleted) return deleted;
  for (const auto& [ordinal, held] : attachments) {
    const ParsedAttachment& a = attachment_of(held);
    auto inserted = execute(db,
                            "INSERT INTO attachments (account_id, provider_message_id, ordinal, filename, mime_type, "
                            "disposition, content_id, sha256, bytes)\n"
                            "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                            {text_param(account_id), text_param(provider_message_id), int_param(ordinal),
                             text_param(a.filename), text_param(a.mime_type), opt_text_param(a.disposition),
                             opt_text_param(a.content_id), text_param(a.sha256), blob_param(a.bytes)});
    if (!inserted) return inserted;
  }
  return {};
}
}  // namespace

// The caller chooses the ordinals here, whereas store_fetched_message numbers the attachments
// itself.
CacheResult<void> replace_message_attachments(MailCache& db, std::string_view account_id,
                                              std::string_view provider_message_id,
                                              const std::vector<std::pair<std::int64_t, ParsedAttachment>>& attachments) {
  return write_attachment_rows(db, account_id, provider_message_id, attachments);
}

CacheResult<MessagePage> list_message_page(MailCache& db, std::string_view account_id,
                                           const std::optional<std::string>& folder,
                                           std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  // Counts every visible match regardless of the page bounds, so with 120 matches, limit 50 and
  // offset 100 the page has 20 rows and a total of 120. The "?2 IS NULL OR" test lets one
  // statement serve both a single folder and all folders.
  auto total = query_one(
      db, "SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND vanished = 0 AND (?2 IS NULL OR folder = ?2)",
      {text_param(account_id), opt_text_param(folder)}, integer_column(0));
  if (!total) return std::unexpected(total.error());
  // SQLite reads a negative LIMIT as no limit. A value is needed even then, because OFFSET can
  // only follow a LIMIT.
  const std::int64_t page_limit = limit.value_or(-1);
  const std::int64_t page_offset = offset && *offset > 0 ? *offset : 0;
  // The unique provider id breaks ties between equal dates, so the order is fixed and neighbouring
  // pages neither repeat nor skip a message while the data stays the same. Dates are compared as
  // text, and messages without one come last, as NULL sorts lowest.
  auto rows = query(db,
                    "SELECT provider_message_id, folder, message_id, sender, sent_at, subject\n"
                    "             FROM messages WHERE account_id = ?1 AND vanished = 0 AND (?2 IS NULL OR folder = ?2)\n"
                    "             ORDER BY sent_at DESC, provider_message_id DESC\n"
                    "             LIMIT ?3 OFFSET ?4",
                    {text_param(account_id), opt_text_param(folder), int_param(page_limit), int_param(page_offset)},
                    [](const Row& r) -> CacheResult<MessageSummary> {
                      auto id = r.text(0);
                      if (!id) return std::unexpected(id.error());
                      auto f = r.text(1);
                      if (!f) return std::unexpected(f.error());
                      auto message_id = r.opt_text(2);
                      if (!message_id) return std::unexpected(message_id.error());
                      auto sender = r.text(3);
                      if (!sender) return std::unexpected(sender.error());
                      auto sent_at = r.opt_text(4);
                      if (!sent_at) return std::unexpected(sent_at.error());
                      auto subject = r.text(5);
                      if (!subject) return std::unexpected(subject.error());
                      return MessageSummary{std::move(*id),     std::move(*f),       std::move(*message_id),
                                            std::move(*sender), std::move(*sent_at), std::move(*subject)};
                    });
  if (!rows) return std::unexpected(rows.error());
  return MessagePage{std::move(*rows), *total};
}

// Finds the message whether or not it is marked vanished. An unknown key gives an empty optional,
// not an error.
CacheResult<std::optional<MessageDetail>> get_message_row(MailCache& db, std::string_view account_id,
                                                          std::string_view provider_message_id) {
  return query_optional(
      db,
      "SELECT provider_message_id, folder, message_id, sender, recipients, sent_at, subject, body_text, body_html, "
      "in_reply_to, references_header, raw\n"
      "             FROM messages WHERE account_id = ?1 AND provider_message_id = ?2",
      {text_param(account_id), text_param(provider_message_id)}, [](const Row& r) -> CacheResult<MessageDetail> {
        MessageDetail d;
        // This helper and the next write straight into d and return just success or failure, so
        // the results of text and optional columns can sit in one list below. A braced list is
        // evaluated from left to right, which gives the column order.
        auto required = [&](int i, std::string& out) -> CacheResult<void> {
          auto v = r.text(i);
          if (!v) return std::unexpected(v.error());
          out = std::move(*v);
          return {};
        };
        auto optional = [&](int i, std::optional<std::string>& out) -> CacheResult<void> {
          auto v = r.opt_text(i);
          if (!v) return std::unexpected(v.error());
          out = std::move(*v);
          return {};
        };
        // Every column is read; the first failure in column order is the result.
        for (auto step : {required(0, d.provider_message_id), required(1, d.folder), optional(2, d.message_id),
                          required(3, d.sender), required(4, d.recipients), optional(5, d.sent_at),
                          required(6, d.subject), required(7, d.body_text), optional(8, d.body_html),
                          optional(9, d.in_reply_to), optional(10, d.references_header)})
          if (!step) return std::unexpected(step.error());
        auto raw = r.bytes(11);
        if (!raw) return std::unexpected(raw.error());
        // The original message can hold arbitrary bytes, which a JSON string cannot carry, so it
        // leaves this layer as base64.
        d.raw_base64 = common::base64_encode(*raw);
        return d;
      });
}

CacheResult<std::vector<std::string>> list_local_folder_names(MailCache& db, std::string_view account_id) {
  // Asked first so that an unknown account is an error; without it, such an account would look
  // like one with no folders. The provider is also needed further down.
  auto provider = query_optional(db, "SELECT provider FROM accounts WHERE id = ?1", {text_param(account_id)},
                                 text_column(0));
  if (!provider) return std::unexpected(provider.error());
  if (!*provider) return fail("mailbox not found");
  auto folders = query(db, "SELECT DISTINCT folder FROM messages WHERE account_id = ?1 AND vanished = 0",
                       {text_param(account_id)}, text_column(0));
  if (!folders) return std::unexpected(folders.error());
  std::vector<std::string> names = std::move(*folders);
  // A Graph account's selection holds folder ids, not the folder texts of its messages.
  if (**provider == "imap") {
    // Adds selected folders that have no visible message yet, so a newly chosen IMAP folder
    // appears before its first mail arrives.
    auto selected = list_account_folder_ids(db, account_id);
    if (!selected) return std::unexpected(selected.error());
    for (auto& id : *selected)
      if (std::find(names.begin(), names.end(), id) == names.end()) names.push_back(std::move(id));
  }
  // Sorts by byte value, so "Zeta" comes before "alpha". std::unique removes only neighbouring
  // duplicates and therefore needs the sort before it.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

CacheResult<std::vector<AttachmentInfo>> list_attachment_rows(MailCache& db, std::string_view account_id,
                                                              std::string_view provider_message_id) {
  // SQL's length() of a blob is its size in bytes, so the size is reported without copying the
  // content out of the database.
  return query(db,
               "SELECT ordinal, filename, mime_type, disposition, content_id, sha256, length(bytes)\n"
               "             FROM attachments WHERE account_id = ?1 AND provider_message_id = ?2 ORDER BY ordinal",
               {text_param(account_id), text_param(provider_message_id)},
               [](const Row& r) -> CacheResult<AttachmentInfo> {
                 auto ordinal = r.integer(0);
                 if (!ordinal) return std::unexpected(ordinal.error());
                 auto filename = r.text(1);
                 if (!filename) return std::unexpected(filename.error());
                 auto mime = r.text(2);
                 if (!mime) return std::unexpected(mime.error());
                 auto disposition = r.opt_text(3);
                 if (!disposition) return std::unexpected(disposition.error());
                 auto content_id = r.opt_text(4);
                 if (!content_id) return std::unexpected(content_id.error());
                 auto sha = r.text(5);
                 if (!sha) return std::unexpected(sha.error());
                 auto size = r.integer(6);
                 if (!size) return std::unexpected(size.error());
                 return AttachmentInfo{*ordinal,          std::move(*filename),   std::move(*mime),
                                       std::move(*disposition), std::move(*content_id), std::move(*sha), *size};
               });
}

// An empty optional means there is no such attachment, while an attachment of zero length gives a
// present, empty string.
CacheResult<std::optional<std::string>> read_attachment_bytes(MailCache& db, std::string_view account_id,
                                                              std::string_view provider_message_id,
                                                              std::int64_t ordinal) {
  return query_optional(
      db, "SELECT bytes FROM attachments WHERE account_id = ?1 AND provider_message_id = ?2 AND ordinal = ?3",
      {text_param(account_id), text_param(provider_message_id), int_param(ordinal)},
      [](const Row& r) { return r.bytes(0); });
}

namespace {
// An absent value is written as JSON null, so its key is still in the object and readers need not
// tell a missing key from an empty one.
common::Json opt_json(const std::optional<std::string>& v) { return v ? common::Json(*v) : common::Json(nullptr); }
}  // namespace

common::Json serialize_message_summary(const MessageSummary& m) {
  common::Json j = common::Json::object();
  j["providerMessageId"] = m.provider_message_id;
  j["folder"] = m.folder;
  j["messageId"] = opt_json(m.message_id);
  j["sender"] = m.sender;
  j["sentAt"] = opt_json(m.sent_at);
  j["subject"] = m.subject;
  return j;
}

common::Json serialize_message_page(const MessagePage& page) {
  common::Json messages = common::Json::array();
  for (const auto& m : page.messages) messages.push_back(serialize_message_summary(m));
  common::Json j = common::Json::object();
  j["messages"] = std::move(messages);
  // This is the count over all pages, not the length of the messages array.
  j["total"] = page.total;
  return j;
}

common::Json serialize_message_detail(const MessageDetail& m) {
  common::Json j = common::Json::object();
  j["providerMessageId"] = m.provider_message_id;
  j["folder"] = m.folder;
  j["messageId"] = opt_json(m.message_id);
  j["sender"] = m.sender;
  j["recipients"] = m.recipients;
  j["sentAt"] = opt_json(m.sent_at);
  j["subject"] = m.subject;
  j["bodyText"] = m.body_text;
  j["bodyHtml"] = opt_json(m.body_html);
  j["inReplyTo"] = opt_json(m.in_reply_to);
  j["referencesHeader"] = opt_json(m.references_header);
  j["rawBase64"] = m.raw_base64;
  return j;
}

// Describes the attachment without its content, which is fetched separately through
// read_attachment_bytes.
common::Json serialize_attachment_info(const AttachmentInfo& a) {
  common::Json j = common::Json::object();
  j["ordinal"] = a.ordinal;
  j["filename"] = a.filename;
  j["mimeType"] = a.mime_type;
  j["disposition"] = opt_json(a.disposition);
  j["contentId"] = opt_json(a.content_id);
  j["sha256"] = a.sha256;
  j["sizeBytes"] = a.size_bytes;
  return j;
}

// ---- synchronisation batch writers ----

CacheResult<void> store_fetched_message(MailCache& db, std::string_view account_id,
                                        std::string_view provider_message_id, std::string_view folder,
                                        const ParsedMessage& message, std::string_view raw) {
  // The message row is written before its attachments. If it fails, the attachments stored earlier
  // are left untouched.
  auto stored = upsert_message(db, account_id, provider_message_id, folder, message, raw);
  if (!stored) return stored;
  // Holds pointers into message.attachments, which stays alive and unchanged for the whole call,
  // so no attachment bytes are copied.
  std::vector<std::pair<std::int64_t, const ParsedAttachment*>> numbered;
  numbered.reserve(message.attachments.size());
  // Ordinals follow the order in the parsed message and start at 0, so three attachments get 0, 1
  // and 2. Fetching the same mail again gives the same numbers.
  std::int64_t ordinal = 0;
  for (const auto& a : message.attachments) numbered.emplace_back(ordinal++, &a);
  return write_attachment_rows(db, account_id, provider_message_id, numbered);
}

// Applies the changes in the given order and saves the cursors only afterwards. When a change
// fails the function returns before any cursor is touched, so the next run starts from the old
// positions and meets the same changes again.
CacheResult<void> apply_graph_batch(MailCache& db, std::string_view account_id, const std::vector<GraphChange>& changes,
                                    const std::vector<FolderCursor>& cursors) {
  for (const auto& change : changes) {
    CacheResult<void> done;
    // Take a mail moved from folder A to B: it is stored with folder B, then A reports it removed.
    // The last branch looks for a row with folder A, finds none and changes nothing, so the mail
    // stays visible.
    if (!change.removed) {
      done = store_fetched_message(db, account_id, change.provider_message_id, change.folder, change.parsed,
                                   change.raw);
    } else if (change.folder.empty()) {
      // A removal that names no folder cannot be compared with the stored one, so it hides the
      // message wherever it is.
      done = mark_message_vanished(db, account_id, change.provider_message_id);
    } else {
      // Graph keeps an item's id when it moves to another folder, and the old folder's
      // delta then reports it removed, possibly after (or a run later than) the new
      // folder's delta stored it. Only a removal from the folder the row was last stored
      // from hides it.
      done = execute(db,
                     "UPDATE messages SET vanished = 1 WHERE account_id = ?1 AND provider_message_id = ?2 AND "
                     "folder = ?3",
                     {text_param(account_id), text_param(change.provider_message_id), text_param(change.folder)});
    }
    if (!done) return done;
  }
  for (const auto& c : cursors) {
    // An unreadable stored state is replaced: the cursor is what the next pass needs.
    FolderState state = load_folder_state(db, account_id, c.folder).value_or(FolderState{});
    const std::string text = c.cursor.value_or("");
    // An absent cursor and an empty one are both stored as NULL. The other fields come from the
    // loaded state, because save_folder_state overwrites every column.
    state.delta_cursor = text.empty() ? std::nullopt : std::optional<std::string>(text);
    auto saved = save_folder_state(db, account_id, c.folder, state);
    if (!saved) return saved;
  }
  return {};
}

// ---- web-interface bookkeeping ----

CacheResult<bool> is_message_ingested(MailCache& db, std::string_view account_id, std::string_view provider_message_id) {
  // The table's key covers both columns, so the count can only be 0 or 1.
  auto count = query_one(db, "SELECT COUNT(*) FROM ingested WHERE account_id = ?1 AND provider_message_id = ?2",
                         {text_param(account_id), text_param(provider_message_id)}, integer_column(0));
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

CacheResult<void> mark_message_ingested(MailCache& db, std::string_view account_id,
                                        std::string_view provider_message_id) {
  // OR IGNORE makes marking a message twice a success that changes nothing.
  return execute(db, "INSERT OR IGNORE INTO ingested (account_id, provider_message_id) VALUES (?1, ?2)",
                 {text_param(account_id), text_param(provider_message_id)});
}

CacheResult<std::vector<std::string>> list_classified_ids(MailCache& db, std::string_view account_id) {
  return query(db, "SELECT provider_message_id FROM classified WHERE account_id = ?1 ORDER BY provider_message_id",
               {text_param(account_id)}, text_column(0));
}

CacheResult<void> mark_message_classified(MailCache& db, std::string_view account_id,
                                          std::string_view provider_message_id) {
  // Like the ingested mark, this can be repeated without an error, so callers need not check
  // list_classified_ids beforehand.
  return execute(db, "INSERT OR IGNORE INTO classified (account_id, provider_message_id) VALUES (?1, ?2)",
                 {text_param(account_id), text_param(provider_message_id)});
}

CacheResult<std::vector<SuggestionRow>> list_suggestion_rows(MailCache& db, std::string_view account_id) {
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

// Replaces everything suggested for one message, and an empty list just clears it. The pairs are
// case id and reason; the case ids must be distinct, because each is part of the row's key.
CacheResult<void> replace_message_suggestions(MailCache& db, std::string_view account_id,
                                              std::string_view provider_message_id,
                                              const std::vector<std::pair<std::string, std::string>>& suggestions) {
  auto deleted = execute(db, "DELETE FROM suggestions WHERE account_id = ?1 AND provider_message_id = ?2",
                         {text_param(account_id), text_param(provider_message_id)});
  if (!deleted) return deleted;
  for (const auto& [case_id, reason] : suggestions) {
    auto inserted = execute(
        db, "INSERT INTO suggestions (account_id, provider_message_id, case_id, reason) VALUES (?1, ?2, ?3, ?4)",
        {text_param(account_id), text_param(provider_message_id), text_param(case_id), text_param(reason)});
    if (!inserted) return inserted;
  }
  return {};
}

// An empty optional means that no result is stored for this content key. The snapshot key is
// neither compared nor returned, so this lookup cannot tell which snapshot the result belongs to.
CacheResult<std::optional<std::string>> get_classification_json(MailCache& db, std::string_view account_id,
                                                                std::string_view content_key) {
  return query_optional(db, "SELECT result_json FROM classifications WHERE account_id = ?1 AND content_key = ?2",
                        {text_param(account_id), text_param(content_key)}, text_column(0));
}

// There is one row per account and content key, so a result for a newer snapshot replaces the
// older one and both columns change together.
CacheResult<void> put_classification_row(MailCache& db, std::string_view account_id, std::string_view content_key,
                                         std::string_view snapshot_key, std::string_view result_json) {
  return execute(db,
                 "INSERT INTO classifications (account_id, content_key, snapshot_key, result_json) VALUES (?1, ?2, ?3, "
                 "?4)\n"
                 "             ON CONFLICT(account_id, content_key) DO UPDATE SET snapshot_key = excluded.snapshot_key, "
                 "result_json = excluded.result_json",
                 {text_param(account_id), text_param(content_key), text_param(snapshot_key), text_param(result_json)});
}

// The account id is not part of the object, just as SuggestionRow is filled without it.
common::Json serialize_suggestion_row(const SuggestionRow& row) {
  common::Json j = common::Json::object();
  j["providerMessageId"] = row.provider_message_id;
  j["caseId"] = row.case_id;
  j["reason"] = row.reason;
  return j;
}

}  // namespace app_lib::email
