/*
 * Runs the real program on a temporary home and looks at it from two sides: the JSON replies and
 * events of the bridge, and the SQLite cache on disk. Helpers that meet a failure report it to
 * gtest and go on with a neutral value (null, -1 or an empty string). Each cache query opens a
 * read-only connection of its own, so it sees only what the program has committed.
 */
#include "support/mail_bridge.hpp"

#include "support/trusted_ca.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>

using namespace quorvane;

namespace quorvane::testsupport {

std::filesystem::path mail_cache_path(const TempDir& root) {
  return root.path() / "home/.local/share/tech.tessary.quorvane/email.sqlite";
}

std::unique_ptr<BridgeProcess> start_mail_app(const TempDir& root, std::map<std::string, std::string> extra) {
  (void)trusted_test_ca();  // sets QUORVANE_TEST_EXTRA_CA, which the program inherits
  BridgeProcess::Options o;
  o.env = isolated_env(root.path());
  o.env["QUORVANE_TEST_CREDENTIALS"] = "memory";
  // Applied last, so an entry of `extra` wins over the isolated environment.
  for (auto& [k, v] : extra) o.env[k] = v;
  auto app = std::make_unique<BridgeProcess>(std::move(o));
  EXPECT_TRUE(app->wait_ready());
  return app;
}

Json ok_value(const Json& reply) {
  // A reply without "ok" counts as failed here and as succeeded in error_text(), so either helper
  // reports it.
  EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
  return reply.contains("value") ? reply["value"] : Json(nullptr);
}

std::string error_text(const Json& reply) {
  EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
  return reply.value("error", std::string());
}

namespace {
struct Db {
  sqlite3* db = nullptr;
  explicit Db(const TempDir& root) {
    if (sqlite3_open_v2(mail_cache_path(root).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open the cache";
    }
  }
  // Closes after a failed open too: SQLite usually gives a handle even then, and closing null does
  // nothing.
  ~Db() { sqlite3_close(db); }
};
}  // namespace

std::int64_t count_rows(const TempDir& root, const std::string& table, const std::string& account_id) {
  Db d(root);
  // The accounts table holds the id in its own "id" column. Table and column names cannot be bound
  // as parameters, so they are joined into the text and only the id is bound.
  const std::string column = table == "accounts" ? "id" : "account_id";
  sqlite3_stmt* st = nullptr;
  std::string sql = "SELECT COUNT(*) FROM " + table + " WHERE " + column + " = ?1";
  if (sqlite3_prepare_v2(d.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(d.db);
    return -1;
  }
  sqlite3_bind_text(st, 1, account_id.c_str(), -1, SQLITE_TRANSIENT);
  std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return n;
}

std::string query_text(const TempDir& root, const std::string& sql) {
  Db d(root);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(d.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(d.db);
    return "";
  }
  std::string out;
  // sqlite3_column_text gives a null pointer for NULL, which std::string cannot take.
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

CacheWriteLock::CacheWriteLock(const TempDir& root) {
  if (sqlite3_open_v2(mail_cache_path(root).c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open the cache";
    return;
  }
  // EXCLUSIVE takes the lock at once, not at a first write. With no busy timeout set, it fails
  // immediately when another connection holds the file.
  held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!held_) ADD_FAILURE() << sqlite3_errmsg(db_);
}

void CacheWriteLock::release() {
  if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  held_ = false;
}

CacheWriteLock::~CacheWriteLock() {
  release();
  sqlite3_close(db_);
}

std::vector<Json> sync_events(BridgeProcess& app) {
  std::vector<Json> out;
  for (const auto& line : app.events("email-sync")) out.push_back(line.contains("payload") ? line["payload"] : line);
  return out;
}

std::optional<Json> wait_sync_event(BridgeProcess& app, const std::string& account_id, const std::string& kind,
                                    std::chrono::milliseconds timeout) {
  auto line = app.wait_for(
      [&](const Json& l) {
        return l.value("type", "") == "event" && l.value("event", "") == "email-sync" && l.contains("payload") &&
               l["payload"].value("accountId", "") == account_id && l["payload"].value("kind", "") == kind;
      },
      timeout);
  if (!line) return std::nullopt;
  return (*line)["payload"];
}

std::filesystem::path fake_browser(const TempDir& root, const std::string& code) {
  auto dir = root.path() / "browser";
  std::filesystem::create_directories(dir);
  auto script = dir / "xdg-open";
  // The script cuts redirect_uri out of its first argument and decodes only %3A and %2F. curl runs
  // in the background, so the script returns without waiting for the program to answer the
  // redirect.
  std::ofstream(script) << "#!/bin/sh\n"
                           "redirect=$(printf '%s' \"$1\" | sed -n 's/.*[?&]redirect_uri=\\([^&]*\\).*/\\1/p' "
                           "| sed 's/%3A/:/g; s/%2F/\\//g')\n"
                           "(curl -s --noproxy '*' --max-time 20 \"$redirect?code="
                        << code << "\" >/dev/null 2>&1 &)\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return dir;
}

}  // namespace quorvane::testsupport
