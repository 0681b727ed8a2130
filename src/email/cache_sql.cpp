/*
 * Small helpers under the cache's SQL: error capture, type names, a UTF-8 check and running a
 * statement for its effect.
 */
#include "email/cache_sql.hpp"

#include "common/utf8.hpp"

namespace app_lib::email::cache_sql {

CacheError sqlite_error(sqlite3* db) {
  // SQLite keeps only the latest error per connection, so call this before anything else uses db.
  return CacheError{sqlite3_errmsg(db), sqlite3_extended_errcode(db)};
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

std::optional<std::string> utf8_fault(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const common::Utf8Char c = common::utf8_next(s, i);
    if (!c.valid) {
      const auto lead = static_cast<unsigned char>(s[i]);
      // Input that merely stops early is told apart from bad bytes: "a" then E2 is incomplete from
      // index 1, "a" then FF is invalid there.
      if (i + c.len == s.size() && lead >= 0xC2 && lead <= 0xF4)
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(c.len) + " bytes from index " + std::to_string(i);
    }
    i += c.len;
  }
  return std::nullopt;
}

CacheResult<void> execute(MailCache& db, std::string_view sql, Params params) {
  auto st = Statement::prepare(db, sql, params);
  if (!st) return std::unexpected(st.error());
  // Rows are discarded; stepping to the end lets the statement finish.
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

}  // namespace app_lib::email::cache_sql
