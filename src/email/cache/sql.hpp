#pragma once
// The mail cache's statement layer: one prepared statement per call, bound parameters
// only, rows read by column index with the store's storage rules. Used by the cache's
// schema (cache.cpp) and its per-table operations (cache_*.cpp) only.
#include "email/cache/cache.hpp"

#include <sqlite3.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvane::email::cache_sql {

struct Param {
  // ZeroBlob: a blob of `integer` zero bytes, which SQLite does not build in memory when it
  // is the row's last column; its bytes are then written in place (write_blob).
  enum class Kind { Null, Integer, Text, Blob, ZeroBlob } kind = Kind::Null;
  std::int64_t integer = 0;
  std::string_view bytes;
};
inline Param null_param() { return Param{}; }
inline Param int_param(std::int64_t v) { return Param{Param::Kind::Integer, v, {}}; }
inline Param text_param(std::string_view v) { return Param{Param::Kind::Text, 0, v}; }
inline Param blob_param(std::string_view v) { return Param{Param::Kind::Blob, 0, v}; }
inline Param zeroblob_param(std::int64_t size) { return Param{Param::Kind::ZeroBlob, size, {}}; }
inline Param opt_text_param(const std::optional<std::string>& v) { return v ? text_param(*v) : null_param(); }
inline Param opt_int_param(std::optional<std::int64_t> v) { return v ? int_param(*v) : null_param(); }

using Params = std::initializer_list<Param>;

CacheError sqlite_error(sqlite3* db);

inline std::unexpected<CacheError> fail(std::string message) {
  return std::unexpected(CacheError{std::move(message), 0});
}

const char* storage_class_name(int type);

// The file's data version as of this connection's last read or write: it changes with
// every commit, the connection's own and, once the connection has read since, other
// connections'. Absent when SQLite cannot tell.
std::optional<std::uint32_t> data_version(MailCache& db);

// Where UTF-8 decoding fails, as the index of the bad sequence and its length in bytes,
// or the index of a sequence the text ends inside. For a piece of a longer text: `base` is
// where the piece starts in it, and `ends_the_text` whether the text ends with the piece.
std::optional<std::string> utf8_fault(std::string_view s, std::size_t base = 0, bool ends_the_text = true);

// One row of a running statement, read by column index with the store's storage rules.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}

  CacheResult<std::string> text(int i) const {
    if (sqlite3_column_type(st_, i) != SQLITE_TEXT) return type_error(i);
    return checked_text(i);
  }
  CacheResult<std::optional<std::string>> opt_text(int i) const {
    const int type = sqlite3_column_type(st_, i);
    if (type == SQLITE_NULL) return std::optional<std::string>{};
    if (type != SQLITE_TEXT) return type_error(i);
    auto t = checked_text(i);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
  }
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
    if (!data || len <= 0) return std::string();
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(len));
  }

 private:
  std::unexpected<CacheError> type_error(int i) const {
    const char* name = sqlite3_column_name(st_, i);
    return fail(std::string("Invalid column type ") + storage_class_name(sqlite3_column_type(st_, i)) +
                " at index: " + std::to_string(i) + ", name: " + (name ? name : ""));
  }
  CacheResult<std::string> checked_text(int i) const {
    const auto* data = sqlite3_column_text(st_, i);
    const int len = sqlite3_column_bytes(st_, i);
    std::string value = data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)) : "";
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
  Statement(Statement&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
  ~Statement() {
    if (st_) sqlite3_finalize(st_);
  }

  static CacheResult<Statement> prepare(MailCache& cache, std::string_view sql, Params params) {
    sqlite3* db = cache.handle();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
      if (st) sqlite3_finalize(st);
      return std::unexpected(sqlite_error(db));
    }
    Statement stmt(db, st);
    if (auto bound = stmt.bind(params); !bound) return std::unexpected(bound.error());
    return stmt;
  }

  // Ready to run again with new parameters, keeping the compiled statement: a loop of
  // inserts prepares its statement once.
  CacheResult<void> rebind(Params params) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    return bind(params);
  }

  // True: a row is ready; false: done.
  CacheResult<bool> step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(sqlite_error(db_));
  }
  Row row() const { return Row(st_); }

 private:
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}

  CacheResult<void> bind(Params params) {
    const int needed = sqlite3_bind_parameter_count(st_);
    if (static_cast<std::size_t>(needed) != params.size())
      return fail("Wrong number of parameters passed to query. Got " + std::to_string(params.size()) + ", needed " +
                  std::to_string(needed));
    int index = 1;
    for (const Param& p : params) {
      int rc = SQLITE_OK;
      // A null data pointer would bind NULL; empty values point at a static empty text.
      const char* data = p.bytes.data() ? p.bytes.data() : "";
      switch (p.kind) {
        case Param::Kind::Null: rc = sqlite3_bind_null(st_, index); break;
        case Param::Kind::Integer: rc = sqlite3_bind_int64(st_, index, p.integer); break;
        case Param::Kind::Text:
          rc = sqlite3_bind_text64(st_, index, data, p.bytes.size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        case Param::Kind::Blob: rc = sqlite3_bind_blob64(st_, index, data, p.bytes.size(), SQLITE_STATIC); break;
        case Param::Kind::ZeroBlob:
          rc = sqlite3_bind_zeroblob64(st_, index, static_cast<sqlite3_uint64>(p.integer));
          break;
      }
      if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_));
      ++index;
    }
    return {};
  }

  sqlite3* db_;
  sqlite3_stmt* st_;
};

CacheResult<void> execute(MailCache& db, std::string_view sql, Params params);

// Writes `bytes` over the start of a blob of the row `rowid` (one the row was given as a
// zeroblob_param of at least that size), through SQLite's pages, a piece at a time.
CacheResult<void> write_blob(MailCache& db, const char* table, const char* column, std::int64_t rowid,
                             std::string_view bytes);
// Appends the blob of `size` bytes in the row `rowid` as one JSON string of its standard
// Base64, read from SQLite's pages a piece at a time: the blob is never held whole.
CacheResult<void> append_blob_base64(MailCache& db, const char* table, const char* column, std::int64_t rowid,
                                     std::int64_t size, std::string& out);
// Appends the TEXT value in the row `rowid` as one JSON string, escaped as the JSON
// writer escapes it, read from SQLite's pages a piece at a time: the text is never held
// whole. A value that is not UTF-8 fails as Row::text fails for column `index`.
CacheResult<void> append_text_json(MailCache& db, const char* table, const char* column, std::int64_t rowid,
                                   int index, std::string& out);
// The first bytes of the blob of `size` bytes in the row `rowid`, read a piece at a time
// until `enough` says so, the blob ends or `most` bytes are read.
CacheResult<std::string> read_blob_head(MailCache& db, const char* table, const char* column, std::int64_t rowid,
                                        std::int64_t size, std::size_t most,
                                        const std::function<bool(std::string_view)>& enough);
// Rows changed by the last statement that ran on the connection.
inline std::int64_t changed_rows(MailCache& db) { return sqlite3_changes64(db.handle()); }

// A group of statements that commits as one: a savepoint, released by commit(), rolled
// back when dropped without it (a failed step, an exception). Nests inside a transaction
// the caller already holds; outside one it is a transaction of its own.
class Savepoint {
 public:
  static CacheResult<Savepoint> begin(MailCache& db);
  Savepoint(Savepoint&& o) noexcept : db_(std::exchange(o.db_, nullptr)), outermost_(o.outermost_) {}
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();
  CacheResult<void> commit();

 private:
  Savepoint(MailCache* db, bool outermost) : db_(db), outermost_(outermost) {}
  MailCache* db_;
  bool outermost_;  // began outside any transaction
};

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

template <class Map>
auto query_one(MailCache& db, std::string_view sql, Params params, Map map)
    -> CacheResult<typename std::invoke_result_t<Map, const Row&>::value_type> {
  auto value = query_optional(db, sql, params, map);
  if (!value) return std::unexpected(value.error());
  if (!*value) return fail("Query returned no rows");
  return std::move(**value);
}

inline auto text_column(int i) {
  return [i](const Row& r) { return r.text(i); };
}
inline auto integer_column(int i) {
  return [i](const Row& r) { return r.integer(i); };
}

}  // namespace quorvane::email::cache_sql
