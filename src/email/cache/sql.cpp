/*
 * Runs statements and moves large column values in and out of SQLite, returning each SQLite
 * failure as a `CacheError` taken from the connection. Statements go through `Statement`, while
 * large values go through a blob handle from `open_blob` and are copied in bounded pieces. The two
 * append functions write into the caller's string as they go, so after a failure `out` may end in
 * a half-written JSON string and must be discarded. `Savepoint` ties several such calls together
 * so that they take effect or are undone as one.
 */
#include "email/cache/sql.hpp"

#include "common/json.hpp"
#include "common/text/base64.hpp"
#include "common/text/utf8.hpp"

#include <algorithm>
#include <memory>

namespace quorvane::email::cache_sql {

// Reads the connection's most recent error, so it must run before another SQLite call on `db`
// replaces it.
CacheError sqlite_error(sqlite3* db) {
  return CacheError{sqlite3_errmsg(db), sqlite3_extended_errcode(db)};
}

std::optional<std::uint32_t> data_version(MailCache& db) {
  unsigned int version = 0;
  if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return std::nullopt;
  return version;
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

std::optional<std::string> utf8_fault(std::string_view s, std::size_t base, bool ends_the_text) {
  for (std::size_t i = 0; i < s.size();) {
    const common::Utf8Char c = common::utf8_next(s, i);
    if (!c.valid) {
      const auto lead = static_cast<unsigned char>(s[i]);
      // Only a lead byte from C2 to F4 can begin a multi-byte character. A bad sequence that
      // starts with one and reaches the end of the whole text counts as cut short; any other is
      // invalid. With E2 82 as the last two bytes of a ten-byte text, the fault is an incomplete
      // sequence from index 8.
      if (ends_the_text && i + c.len == s.size() && lead >= 0xC2 && lead <= 0xF4)
        return "incomplete utf-8 byte sequence from index " + std::to_string(base + i);
      return "invalid utf-8 sequence of " + std::to_string(c.len) + " bytes from index " + std::to_string(base + i);
    }
    i += c.len;
  }
  return std::nullopt;
}

CacheResult<void> execute(MailCache& db, std::string_view sql, Params params) {
  auto st = Statement::prepare(db, sql, params);
  if (!st) return std::unexpected(st.error());
  // Rows are stepped over and dropped: a statement that returns rows has finished its work only
  // when `step` reports done.
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

namespace {
struct BlobCloser {
  void operator()(sqlite3_blob* b) const { sqlite3_blob_close(b); }
};
using BlobPtr = std::unique_ptr<sqlite3_blob, BlobCloser>;

CacheResult<BlobPtr> open_blob(MailCache& db, const char* table, const char* column, std::int64_t rowid, bool write) {
  sqlite3_blob* blob = nullptr;
  const int rc = sqlite3_blob_open(db.handle(), "main", table, column, rowid, write ? 1 : 0, &blob);
  BlobPtr owned(blob);  // SQLite may hand back a handle to close also on failure
  // The error is copied out before `owned` closes the handle on return.
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db.handle()));
  return owned;
}
}  // namespace

CacheResult<void> write_blob(MailCache& db, const char* table, const char* column, std::int64_t rowid,
                             std::string_view bytes) {
  // Opened even for empty `bytes`, so a missing row fails either way. Blob writes cannot change a
  // value's size, hence the row must already hold a large enough blob. If a later piece fails, the
  // earlier ones stay written unless a surrounding transaction is rolled back.
  auto blob = open_blob(db, table, column, rowid, true);
  if (!blob) return std::unexpected(blob.error());
  constexpr std::size_t kPiece = std::size_t{1} << 24;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    if (sqlite3_blob_write(blob->get(), bytes.data() + at, static_cast<int>(n), static_cast<int>(at)) != SQLITE_OK)
      return std::unexpected(sqlite_error(db.handle()));
  }
  return {};
}

CacheResult<void> append_blob_base64(MailCache& db, const char* table, const char* column, std::int64_t rowid,
                                     std::int64_t size, std::string& out) {
  out += '"';
  if (size > 0) {
    auto blob = open_blob(db, table, column, rowid, false);
    if (!blob) return std::unexpected(blob.error());
    // Whole groups of three bytes a piece, so the pieces' Base64 joins into the whole's.
    constexpr std::int64_t kPiece = std::int64_t{3} << 16;
    std::string piece;
    for (std::int64_t at = 0; at < size; at += kPiece) {
      // A full piece is 196608 bytes, or 65536 groups of three, and encodes to 262144 characters
      // without padding. Only the last piece can be shorter and end in padding.
      piece.resize(static_cast<std::size_t>(std::min(kPiece, size - at)));
      if (sqlite3_blob_read(blob->get(), piece.data(), static_cast<int>(piece.size()), static_cast<int>(at)) !=
          SQLITE_OK)
        return std::unexpected(sqlite_error(db.handle()));
      out += common::base64_encode(piece);
    }
  }
  out += '"';
  return {};
}

namespace {
// Where the last UTF-8 sequence of `s` starts when `s` ends inside it (a lead byte and fewer
// continuation bytes than it announces), else s.size(): the piece read next completes it.
std::size_t unfinished_tail(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // For a tail of E2 82, the lead is found at `back` 2 and wants 3 bytes, so the cut falls two
    // bytes before the end. Three continuation bytes in a row leave the loop without a cut: they
    // either complete a four-byte character or are malformed, which `utf8_fault` decides.
    const std::size_t wants = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return wants > back ? s.size() - back : s.size();
  }
  return s.size();
}
}  // namespace

CacheResult<void> append_text_json(MailCache& db, const char* table, const char* column, std::int64_t rowid,
                                   int index, std::string& out) {
  auto blob = open_blob(db, table, column, rowid, false);
  if (!blob) return std::unexpected(blob.error());
  const std::int64_t size = sqlite3_blob_bytes(blob->get());
  out += '"';
  constexpr std::int64_t kPiece = std::int64_t{3} << 16;
  std::string held;  // a character the last piece ended inside, then the next piece
  std::int64_t at = 0;
  while (at < size || !held.empty()) {
    const std::size_t carried = held.size();
    const auto n = static_cast<std::size_t>(std::min(kPiece, size - at));
    held.resize(carried + n);
    if (n > 0 && sqlite3_blob_read(blob->get(), held.data() + carried, static_cast<int>(n), static_cast<int>(at)) !=
                     SQLITE_OK)
      return std::unexpected(sqlite_error(db.handle()));
    // Fault indexes must count from the start of the text, not of the piece. If the first piece of
    // 196608 bytes ends two bytes into a character, those two are carried and the next `held`
    // starts at 196606.
    const std::size_t start = static_cast<std::size_t>(at) - carried;  // where `held` starts in the text
    at += static_cast<std::int64_t>(n);
    const bool last = at >= size;
    // The last piece is taken whole, so a character cut off by the end of the text reaches
    // `utf8_fault` instead of being carried forever.
    const std::size_t whole = last ? held.size() : unfinished_tail(held);
    const std::string_view ready(held.data(), whole);
    if (auto fault = utf8_fault(ready, start, last))
      return fail("Conversion error from type Text at index: " + std::to_string(index) + ", " + *fault);
    // The writer's own escapes, without its quotes: the same text as the value dumped whole.
    const std::string dumped =
        common::Json(std::string(ready)).dump(-1, ' ', false, common::Json::error_handler_t::replace);
    out.append(dumped, 1, dumped.size() - 2);
    held.erase(0, whole);
    if (last) break;
  }
  out += '"';
  return {};
}

CacheResult<std::string> read_blob_head(MailCache& db, const char* table, const char* column, std::int64_t rowid,
                                        std::int64_t size, std::size_t most,
                                        const std::function<bool(std::string_view)>& enough) {
  std::string head;
  if (size <= 0) return head;
  auto blob = open_blob(db, table, column, rowid, false);
  if (!blob) return std::unexpected(blob.error());
  const std::size_t whole = std::min(static_cast<std::size_t>(size), most);
  std::size_t piece = 8192;
  // `enough` first sees an empty head and is not asked again once `whole` bytes are in. Pieces
  // double, which keeps the number of calls low: with `size` 50000 and `most` 20000, the reads are
  // 8192 and then 11808 bytes.
  while (head.size() < whole && !enough(head)) {
    const std::size_t at = head.size();
    const std::size_t n = std::min(piece, whole - at);
    head.resize(at + n);
    if (sqlite3_blob_read(blob->get(), head.data() + at, static_cast<int>(n), static_cast<int>(at)) != SQLITE_OK)
      return std::unexpected(sqlite_error(db.handle()));
    piece *= 2;
  }
  return head;
}

CacheResult<Savepoint> Savepoint::begin(MailCache& db) {
  // Must be read before the SAVEPOINT, which itself opens a transaction and turns autocommit off
  // when none is active.
  const bool outermost = sqlite3_get_autocommit(db.handle()) != 0;
  if (auto begun = execute(db, "SAVEPOINT quorvane_store", {}); !begun) return std::unexpected(begun.error());
  return Savepoint(&db, outermost);
}

CacheResult<void> Savepoint::commit() {
  // Success leaves `db_` null, which disarms the destructor, so commit at most once. Nested
  // savepoints share one name and SQLite picks the newest match, so they must end in reverse order
  // of their beginning.
  MailCache* db = std::exchange(db_, nullptr);
  if (auto released = execute(*db, "RELEASE quorvane_store", {}); !released) {
    db_ = db;  // the destructor rolls back
    return released;
  }
  return {};
}

Savepoint::~Savepoint() {
  if (!db_) return;
  // Some failures (a full disk, an I/O error) have rolled the transaction back already; the
  // savepoint is then gone and these fail harmlessly.
  sqlite3* h = db_->handle();
  // ROLLBACK TO undoes the changes but keeps the savepoint on SQLite's stack; the RELEASE then
  // removes it.
  sqlite3_exec(h, "ROLLBACK TO quorvane_store", nullptr, nullptr, nullptr);
  sqlite3_exec(h, "RELEASE quorvane_store", nullptr, nullptr, nullptr);
  // A transaction of our own never stays open: later statements would never commit.
  if (outermost_ && sqlite3_get_autocommit(h) == 0) sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace quorvane::email::cache_sql
