// The mail cache against real SQLite files in a temporary folder.
#include "email/cache/cache.hpp"

#include "common/text/base64.hpp"
#include "common/json.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cache_test {

using namespace quorvane;

namespace {
using namespace quorvane::email;
using testsupport::TempDir;

// Runs SQL on a file with a connection of its own, as an outside tool would.
void raw_exec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // A fatal assertion in a helper returns only from the helper, so the calling test carries on
  // after a failed open and is left to its own checks.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message pointer stays null on success, and streaming a null char pointer is undefined,
  // hence the fallback to an empty text. Freeing a null pointer through sqlite3_free does nothing,
  // so the call below needs no guard.
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// Turns each row into one string so that a whole result compares with a plain list: the columns
// (1, NULL, 'x') become "1|NULL|x". A stored text "NULL" therefore looks the same as an SQL null,
// and a blob is read as text, so it is cut at its first zero byte.
std::vector<std::string> column_texts(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  // When the statement does not compile, SQLite leaves st null; the loop is then skipped and the
  // result is empty, with the failure already recorded. Callers that take the first row with at(0)
  // then throw, which gtest reports as a failure too.
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) row += "|";
      const auto* t = sqlite3_column_text(st, i);
      // The pointer from sqlite3_column_text holds only until the next step or finalize, so the
      // text is copied into the row string at once.
      row += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    out.push_back(row);
  }
  sqlite3_finalize(st);
  return out;
}

// Builds a message with the few fields that tests vary; leaving out sent_at gives an undated one.
// Fields not set here, such as the HTML body, the reply headers and the attachments, are added by
// the tests that need them.
ParsedMessage message(std::optional<std::string> message_id, std::string sender, std::string subject,
                      std::optional<std::string> sent_at = std::nullopt) {
  ParsedMessage m;
  m.message_id = std::move(message_id);
  m.sender = std::move(sender);
  m.subject = std::move(subject);
  m.sent_at = std::move(sent_at);
  m.recipients = "to@example.pt";
  // The body is made from the member, because the subject parameter has already been moved from at
  // this point.
  m.body_text = "body of " + m.subject;
  return m;
}

// The digest is no real hash but "sha-" followed by the bytes, so expected output can be written
// by hand: the bytes "XXXXX" give "sha-XXXXX".
ParsedAttachment attachment(std::string name, std::string bytes) {
  return ParsedAttachment{std::move(name), "application/pdf", "attachment", std::nullopt, "sha-" + bytes, bytes};
}

// Gives each test a cache file of its own in a new temporary folder. Members are destroyed in
// reverse order of declaration, so db is released before the folder that holds its file.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither of the two parent folders exists yet, so opening has to create them before SQLite
    // can create the file.
    file = dir.path() / "missing" / "parents" / "email.sqlite";
    auto opened = open_email_cache(file);
    // After a fatal failure in SetUp gtest does not run the test body, which is why the tests use
    // db without checking it.
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::move(*opened);
  }
  // Runs on the cache's own connection, unlike raw_exec. That matters for temporary triggers,
  // which only the connection that made them sees, and for tests that tell the cache's own writes
  // from those of another connection.
  void sql(const std::string& text) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db->handle(), text.c_str(), nullptr, nullptr, &err);
    ASSERT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  }
  std::vector<std::string> rows(const std::string& text) { return column_texts(db->handle(), text); }
  // Reads the first row as a number. No row makes at(0) throw and a null makes stoll throw on the
  // word "NULL", so a broken query fails the test instead of passing as zero.
  long long count(const std::string& text) { return std::stoll(rows(text).at(0)); }
  // The raw bytes are "raw " plus the id, so a test can later see which call wrote the row.
  // Account "a" is the default that most tests rely on; a second account is named only to show
  // that accounts stay apart.
  void store(const std::string& id, const std::string& folder, const ParsedMessage& m, const std::string& account = "a") {
    auto r = store_fetched_message(*db, account, id, folder, m, "raw " + id);
    ASSERT_TRUE(r) << r.error().message;
  }
  std::vector<std::string> page_ids(const MessagePage& page) {
    std::vector<std::string> ids;
    for (const auto& m : page.messages) ids.push_back(m.provider_message_id);
    return ids;
  }

  TempDir dir;
  std::filesystem::path file;
  std::unique_ptr<MailCache> db;
};

// ---- opening, schema, migration ----

TEST_F(CacheTest, FreshFileHasItsTablesAndNothingElse) {
  EXPECT_TRUE(std::filesystem::exists(file));
  // The list is exact, so adding a table to the schema means adding it here and raising the count
  // of 14 that the migration test expects.
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"account_folders", "accounts", "attachments", "classifications", "classified",
                                      "folders", "graph_failures", "graph_folder_failures", "graph_folders", "graph_listing", "imap_unfetchable", "ingested",
                                      "messages", "suggestions"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type IN ('view', 'trigger')"), 0);
  // Five indexes of our own, besides those of the keys.
  EXPECT_EQ(rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"graph_failures_due|graph_failures", "messages_by_folder|messages",
                                      "messages_by_folder_key|messages", "messages_by_sent_at|messages",
                                      "vanished_messages|messages"}));
  // ALTER TABLE can only add a column at the end. A new file must have folder_key last as well, or
  // new and migrated files would differ in column order.
  EXPECT_EQ(rows("SELECT name FROM pragma_table_info('messages')").back(), "folder_key");
  // Each row reads name, type, not-null flag and position in the key. The id shows 0 for not-null
  // although it is the primary key, because SQLite does not imply NOT NULL for a TEXT key.
  EXPECT_EQ(rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('accounts')"),
            (std::vector<std::string>{"id|TEXT|0|1", "provider|TEXT|1|0", "address|TEXT|1|0", "interval_secs|INTEGER|1|0",
                                      "last_sync_at|INTEGER|0|0", "status|TEXT|1|0", "sync_since|TEXT|0|0"}));
  // The middle value is the default: "highest_uid|0|0" means default 0 and not part of the key,
  // while "NULL" means no default is declared. The last value gives the place in the key, so
  // account_id and path together identify a folder row.
  EXPECT_EQ(rows("SELECT name, dflt_value, pk FROM pragma_table_info('folders')"),
            (std::vector<std::string>{"account_id|NULL|1", "path|NULL|2", "uid_validity|NULL|0", "highest_uid|0|0",
                                      "backfill_uid|NULL|0", "delta_cursor|NULL|0", "highest_modseq|NULL|0",
                                      "uid_next|NULL|0", "message_count|NULL|0", "outside_count|NULL|0",
                                      "former_uid_validity|NULL|0"}));
  EXPECT_EQ(rows("SELECT group_concat(name) FROM pragma_table_info('messages') WHERE pk > 0"),
            (std::vector<std::string>{"account_id,provider_message_id"}));
  // The column came with the table, not through the migration.
  EXPECT_NE(rows("SELECT sql FROM sqlite_master WHERE name = 'accounts'").at(0).find("  sync_since TEXT\n)"),
            std::string::npos);
  // The version number stays at SQLite's default of 0, so it cannot tell an old file from a new
  // one.
  EXPECT_EQ(rows("PRAGMA user_version").at(0), "0");
}

TEST(CacheOpen, OldAccountsTableGetsSyncSinceAndKeepsItsRows) {
  TempDir dir;
  const auto file = dir.path() / "email.sqlite";
  // This file has two of the tables, and its accounts table has no sync_since. Opening must add
  // that column and create the other twelve tables, which gives the 14 counted below.
  raw_exec(file,
           "CREATE TABLE accounts (id TEXT PRIMARY KEY, provider TEXT NOT NULL, address TEXT NOT NULL, interval_secs "
           "INTEGER NOT NULL, last_sync_at INTEGER, status TEXT NOT NULL);"
           "INSERT INTO accounts VALUES ('acc', 'imap', 'old@example.pt', 600, 1700000000000, 'ok');"
           "CREATE TABLE ingested (account_id TEXT NOT NULL, provider_message_id TEXT NOT NULL, PRIMARY KEY "
           "(account_id, provider_message_id));"
           "INSERT INTO ingested VALUES ('acc', 'INBOX:1');");
  auto db = open_email_cache(file);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(column_texts((*db)->handle(), "SELECT name FROM pragma_table_info('accounts')").back(), "sync_since");
  EXPECT_EQ(column_texts((*db)->handle(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'").at(0), "14");
  EXPECT_EQ(column_texts((*db)->handle(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")
                .at(0),
            "5");
  auto accounts = list_account_rows(**db);
  ASSERT_TRUE(accounts) << accounts.error().message;
  // The added column is null for a row written before it existed, so the old account comes back
  // with no sync_since and its other values unchanged.
  EXPECT_EQ(*accounts, (std::vector<AccountRow>{{"acc", "imap", "old@example.pt", 600, 1700000000000, "ok", std::nullopt}}));
  // An error is turned into false here, so a failed lookup fails the check just as a lost row
  // would.
  EXPECT_EQ(is_message_ingested(**db, "acc", "INBOX:1").value_or(false), true);
}

TEST(CacheOpen, OldMessagesTableGetsTheFolderKeyAndKeepsItsRows) {
  TempDir dir;
  const auto file = dir.path() / "email.sqlite";
  // A messages table without folder_key and with one row in it. CREATE TABLE IF NOT EXISTS leaves
  // an existing table as it is, so the column has to be added in a separate step that keeps the
  // row.
  raw_exec(file,
           "CREATE TABLE messages (account_id TEXT NOT NULL, provider_message_id TEXT NOT NULL, folder TEXT NOT NULL, "
           "message_id TEXT, sender TEXT NOT NULL, recipients TEXT NOT NULL, sent_at TEXT, subject TEXT NOT NULL, "
           "body_text TEXT NOT NULL, body_html TEXT, raw BLOB NOT NULL, in_reply_to TEXT, references_header TEXT, "
           "vanished INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (account_id, provider_message_id));"
           "INSERT INTO messages (account_id, provider_message_id, folder, sender, recipients, subject, body_text, raw) "
           "VALUES ('acc', 'g1', 'Inbox', 's', 'r', 'old', 'b', x'00');");
  auto db = open_email_cache(file);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(column_texts((*db)->handle(), "SELECT name FROM pragma_table_info('messages')").back(), "folder_key");
  // Joining with a null makes the whole text null in SQL, so ifnull puts "none" in its place and
  // the other two values stay visible.
  EXPECT_EQ(column_texts((*db)->handle(), "SELECT subject || '|' || folder || '|' || ifnull(folder_key, 'none') FROM messages"),
            (std::vector<std::string>{"old|Inbox|none"}));
  // Seen from its folder by id it is a message stored before folders were known by id.
  auto place = find_graph_message(**db, "acc", "g1", "inbox-id");
  ASSERT_TRUE(place) << place.error().message;
  EXPECT_EQ(*place, (GraphMessagePlace{GraphMessagePlace::Where::Unkeyed, false, "Inbox"}));
}

TEST_F(CacheTest, OpeningACurrentFileAgainChangesNothing) {
  ASSERT_TRUE(insert_account(*db, "a", "imap", "a@example.pt", "2024-01-01"));
  store("INBOX:1", "INBOX", message("m1", "s@example.pt", "one"));
  // SQLite raises schema_version at each change of the schema. Comparing it catches an index
  // dropped and created again with the same text, which the comparison of sqlite_master alone
  // would miss.
  const auto schema_before = rows("PRAGMA schema_version");
  const auto master_before = rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  const auto data_before = rows("SELECT * FROM accounts");
  // Releases the first connection, so the opens below start from the file as it was left on disk.
  db.reset();
  for (int i = 0; i < 2; ++i) {
    auto again = open_email_cache(file);
    ASSERT_TRUE(again) << again.error().message;
    // In the second round db still holds the connection from the first round while the file is
    // opened again, so opening must also change nothing beside a live connection.
    db = std::move(*again);
  }
  EXPECT_EQ(rows("PRAGMA schema_version"), schema_before);
  EXPECT_EQ(rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), master_before);
  EXPECT_EQ(rows("SELECT * FROM accounts"), data_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
}

TEST(CacheOpen, FailuresGiveTheCauseText) {
  TempDir dir;
  // A folder where the file should be.
  const auto folder = dir.path() / "is-a-folder";
  std::filesystem::create_directories(folder);
  auto r = open_email_cache(folder);
  ASSERT_FALSE(r);
  // The first part is SQLite's own text for a failed open; the path is expected after it, so the
  // user can see which file was meant.
  EXPECT_EQ(r.error().message, "unable to open database file: " + folder.string());
  // A file where a parent folder should be.
  testsupport::write_text(dir.path() / "plain", "x");
  r = open_email_cache(dir.path() / "plain" / "email.sqlite");
  ASSERT_FALSE(r);
  // Creating the parent folder fails because "plain" is a file. Only the marker of a system error
  // is checked, since the number and the wording depend on the platform.
  EXPECT_NE(r.error().message.find("(os error "), std::string::npos) << r.error().message;
  // Not a database.
  testsupport::write_text(dir.path() / "junk.sqlite", std::string(4096, 'z'));
  r = open_email_cache(dir.path() / "junk.sqlite");
  ASSERT_FALSE(r);
  // SQLite does not read a file when it opens it, so 4096 bytes of 'z' are noticed only when a
  // first statement needs the header. The failure must still come out of open_email_cache and not
  // of the first later read.
  EXPECT_EQ(r.error().message, "file is not a database");
  EXPECT_NE(r.error().sqlite_code, 0);
  // A path that is not UTF-8.
  r = open_email_cache(dir.path() / std::string("bad\xff.sqlite"));
  ASSERT_FALSE(r);
  // The byte ff cannot occur in UTF-8, and the message is expected to carry the path's bytes
  // unchanged. In the literal the hex escape ends at the dot; a hex digit in that place would be
  // taken into the escape.
  EXPECT_EQ(r.error().message, "Invalid path: " + (dir.path() / std::string("bad\xff.sqlite")).string());
}

TEST_F(CacheTest, ColumnsOfAnotherStorageClassFailTheWholeRead) {
  ASSERT_TRUE(insert_account(*db, "a", "imap", "a@example.pt", std::nullopt));
  // SQLite stores a type with each value, not with the column, so a declared type does not keep
  // out other values. INTEGER affinity converts only what converts without loss: 'many' stays text
  // and 1.5 stays a real, while 2.0 would have become the integer 2.
  struct Case {
    std::string update;
    std::string error;
  };
  // The first three cases store a wrong type, the last two store text that is not UTF-8, which
  // CAST does not check. In 41 ff 42 the byte at index 1 is invalid in itself; in 41 e2 82 a
  // three-byte character starts at index 1 and the text ends after two of its bytes, so it is
  // called incomplete.
  const std::vector<Case> cases = {
      {"UPDATE accounts SET address = x'41' WHERE id = 'b'", "Invalid column type Blob at index: 2, name: address"},
      {"UPDATE accounts SET interval_secs = 'many' WHERE id = 'b'",
       "Invalid column type Text at index: 3, name: interval_secs"},
      {"UPDATE accounts SET last_sync_at = 1.5 WHERE id = 'b'",
       "Invalid column type Real at index: 4, name: last_sync_at"},
      {"UPDATE accounts SET address = CAST(x'41ff42' AS TEXT) WHERE id = 'b'",
       "Conversion error from type Text at index: 2, invalid utf-8 sequence of 1 bytes from index 1"},
      {"UPDATE accounts SET address = CAST(x'41e282' AS TEXT) WHERE id = 'b'",
       "Conversion error from type Text at index: 2, incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) {
    // The update spoils row b, so the row is made anew for each case; without the delete the
    // insert would fail on its key. Account a reads well throughout, yet the listing must give the
    // error and not the good row alone.
    sql("DELETE FROM accounts WHERE id = 'b'");
    ASSERT_TRUE(insert_account(*db, "b", "imap", "b@example.pt", std::nullopt));
    sql(c.update);
    auto listed = list_account_rows(*db);
    ASSERT_FALSE(listed) << c.update;
    EXPECT_EQ(listed.error().message, c.error);
  }
  sql("INSERT INTO folders (account_id, path, delta_cursor) VALUES ('a', 'INBOX', x'00')");
  auto states = list_folder_paths(*db, "a");
  ASSERT_FALSE(states);
  // The index counts the columns of the query, from zero, and not those of the table, where
  // delta_cursor stands at 5.
  EXPECT_EQ(states.error().message, "Invalid column type Blob at index: 3, name: delta_cursor");
}

// ---- accounts and selected folders ----

TEST_F(CacheTest, AccountsAreStoredUpdatedAndListedByAddressBytes) {
  ASSERT_TRUE(insert_account(*db, "1", "imap", "beta@example.pt", std::nullopt));
  ASSERT_TRUE(insert_account(*db, "2", "graph", "Beta@example.pt", "2024-03-05"));
  auto dup = insert_account(*db, "1", "imap", "other@example.pt", std::nullopt);
  ASSERT_FALSE(dup);
  // The text is SQLite's own. The listing below shows that the refused insert left the first row's
  // address as it was.
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: accounts.id");

  auto listed = list_account_rows(*db);
  ASSERT_TRUE(listed);
  // In byte order 'B' (0x42) comes before 'b' (0x62), so account 2 leads although it was added
  // second. A new account starts with an interval of 300, status "ok" and no sync time.
  EXPECT_EQ(*listed, (std::vector<AccountRow>{{"2", "graph", "Beta@example.pt", 300, std::nullopt, "ok", "2024-03-05"},
                                              {"1", "imap", "beta@example.pt", 300, std::nullopt, "ok", std::nullopt}}));

  // The clock is read before and after the calls, so the stored time can be checked by its bounds.
  // The call with true sets last_sync_at; the one with false changes the status and must not clear
  // the time.
  const auto before = now_millis();
  ASSERT_TRUE(set_account_status(*db, "2", "ok", true));
  ASSERT_TRUE(set_account_status(*db, "2", "needs_reauth", false));
  ASSERT_TRUE(set_account_interval(*db, "2", 60));
  ASSERT_TRUE(update_account(*db, "2", "new@example.pt", std::nullopt));
  // An UPDATE that matches no row is no error in SQL, so changing an unknown account succeeds and
  // adds nothing.
  ASSERT_TRUE(update_account(*db, "missing", "x", std::nullopt));
  ASSERT_TRUE(set_account_status(*db, "missing", "ok", true));
  listed = list_account_rows(*db);
  ASSERT_TRUE(listed);
  const AccountRow& updated = listed->at(1);
  EXPECT_EQ(updated.address, "new@example.pt");
  EXPECT_EQ(updated.status, "needs_reauth");
  EXPECT_EQ(updated.interval_secs, 60);
  EXPECT_EQ(updated.provider, "graph");
  EXPECT_EQ(updated.sync_since, std::nullopt);
  ASSERT_TRUE(updated.last_sync_at);
  EXPECT_GE(*updated.last_sync_at, before);
  EXPECT_LE(*updated.last_sync_at, now_millis());
}

TEST_F(CacheTest, SelectedFoldersAreReplacedAndListedInByteOrder) {
  ASSERT_TRUE(replace_account_folders(*db, "a", {"archive", "INBOX", "Sent"}));
  ASSERT_TRUE(replace_account_folders(*db, "b", {"Other"}));
  // Capitals come before small letters in byte order, so "archive" is listed last although it was
  // given first.
  EXPECT_EQ(list_account_folder_ids(*db, "a").value(), (std::vector<std::string>{"INBOX", "Sent", "archive"}));
  // A repeated id is kept once instead of failing after the old selection was deleted.
  ASSERT_TRUE(replace_account_folders(*db, "a", {"Sent", "INBOX", "Sent"}));
  EXPECT_EQ(list_account_folder_ids(*db, "a").value(), (std::vector<std::string>{"INBOX", "Sent"}));
  // An empty selection clears the folders of this account only; the selection of account b must
  // still be there afterwards.
  ASSERT_TRUE(replace_account_folders(*db, "a", {}));
  EXPECT_TRUE(list_account_folder_ids(*db, "a").value().empty());
  EXPECT_EQ(list_account_folder_ids(*db, "b").value(), (std::vector<std::string>{"Other"}));
}

TEST_F(CacheTest, DeletingAnAccountLeavesNothingOfItInAnyTable) {
  // Each account gets exactly one row in each of the 14 tables, since the last loop expects a
  // count of 1 for account b everywhere. A new table must be filled here as well, or that loop
  // fails.
  for (std::string acc : {"a", "b"}) {
    ASSERT_TRUE(insert_account(*db, acc, "imap", acc + "@example.pt", std::nullopt));
    ASSERT_TRUE(replace_account_folders(*db, acc, {"INBOX"}));
    ASSERT_TRUE(save_folder_state(*db, acc, "INBOX", FolderState{1, 5, 0, std::nullopt}));
    ParsedMessage m = message("id-" + acc, "s@example.pt", "s");
    m.attachments = {attachment("a.pdf", "%PDF")};
    store("INBOX:1", "INBOX", m, acc);
    ASSERT_TRUE(mark_message_ingested(*db, acc, "INBOX:1"));
    ASSERT_TRUE(mark_message_classified(*db, acc, "INBOX:1"));
    ASSERT_TRUE(replace_message_suggestions(*db, acc, "INBOX:1", {{"case-1", "why"}}));
    ASSERT_TRUE(put_classification_row(*db, acc, "key", "snap", "{}"));
    // These inserts name no columns, so they depend on the number and order of the columns and
    // must follow a change to the tables.
    sql("INSERT INTO graph_folders VALUES ('" + acc + "', 'f', 'F', 1)");
    sql("INSERT INTO graph_listing VALUES ('" + acc + "', 'f', 'g')");
    sql("INSERT INTO graph_failures VALUES ('" + acc + "', 'g', 'f', 'F', 1, 0, 'e')");
    sql("INSERT INTO graph_folder_failures VALUES ('" + acc + "', 'f', 1, 0, 'e')");
    ASSERT_TRUE(add_imap_unfetchable(*db, acc, "INBOX", 7, {3}));
  }
  // A delete that fails stops the sequence; the ones before it stay done and it can be repeated.
  sql("CREATE TRIGGER keep BEFORE DELETE ON attachments BEGIN SELECT RAISE(ABORT, 'attachments are locked'); END");
  auto stopped = delete_account_data(*db, "a");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "attachments are locked");
  // This pins the order of the deletes: ingested and classifications go before attachments, the
  // accounts row after it. While the deletion is incomplete the account is therefore still listed
  // and can be deleted again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ingested WHERE account_id = 'a'") +
                count("SELECT COUNT(*) FROM classifications WHERE account_id = 'a'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE id = 'a'"), 1);
  sql("DROP TRIGGER keep");

  ASSERT_TRUE(delete_account_data(*db, "a"));
  ASSERT_TRUE(delete_account_data(*db, "never-existed"));
  // The tables are read from the file and not listed by hand, so a table added later is checked
  // too. Tables other than accounts are expected to name the account in an account_id column.
  for (auto table : rows("SELECT name FROM sqlite_master WHERE type = 'table'")) {
    const std::string column = table == "accounts" ? "id" : "account_id";
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + table + " WHERE " + column + " = 'a'"), 0) << table;
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + table + " WHERE " + column + " = 'b'"), 1) << table;
  }
}

// ---- folder state ----

TEST_F(CacheTest, FolderStatesRoundTripAndReplaceWhole) {
  // A folder with no saved state loads as the default state, not as an error, so a first sync
  // needs no special case.
  EXPECT_EQ(load_folder_state(*db, "a", "INBOX").value(), FolderState{});
  EXPECT_TRUE(list_folder_paths(*db, "a").value().empty());
  EXPECT_TRUE(list_folder_cursors(*db, "a").value().empty());

  const FolderState full{7, 42, 3, "https://graph/next"};
  ASSERT_TRUE(save_folder_state(*db, "a", "INBOX", full));
  EXPECT_EQ(load_folder_state(*db, "a", "INBOX").value(), full);
  // Saving replaces the row as a whole: the 7 and the cursor of the earlier state must become
  // absent. The 0 in the third place has to come back as 0, because zero and no value are
  // different states.
  const FolderState zero_backfill{std::nullopt, 9, 0, std::nullopt};
  ASSERT_TRUE(save_folder_state(*db, "a", "INBOX", zero_backfill));
  EXPECT_EQ(load_folder_state(*db, "a", "INBOX").value(), zero_backfill);

  // Folder paths are compared by case, so "inbox" is a second folder beside "INBOX". An empty
  // cursor saved this way stays an empty text, unlike in apply_graph_batch, where an empty cursor
  // clears the stored one.
  ASSERT_TRUE(save_folder_state(*db, "a", "inbox", FolderState{std::nullopt, 0, std::nullopt, ""}));
  ASSERT_TRUE(save_folder_state(*db, "b", "INBOX", full));
  auto paths = list_folder_paths(*db, "a").value();
  std::map<std::string, FolderState> by_path(paths.begin(), paths.end());
  EXPECT_EQ(by_path.size(), 2u);
  EXPECT_EQ(by_path.at("INBOX"), zero_backfill);
  auto cursors = list_folder_cursors(*db, "a").value();
  std::map<std::string, std::optional<std::string>> by_folder;
  for (auto& c : cursors) by_folder[c.folder] = c.cursor;
  // The listing also contains folders without a cursor, so INBOX appears with no value; at() would
  // throw if it were left out.
  EXPECT_EQ(by_folder.at("INBOX"), std::nullopt);
  EXPECT_EQ(by_folder.at("inbox"), std::optional<std::string>(""));

  ASSERT_TRUE(delete_folder_states(*db, "a"));
  // The second delete finds nothing and must still succeed, so the step can be repeated.
  ASSERT_TRUE(delete_folder_states(*db, "a"));
  EXPECT_TRUE(list_folder_paths(*db, "a").value().empty());
  EXPECT_EQ(load_folder_state(*db, "b", "INBOX").value(), full);
}

// ---- messages ----

TEST_F(CacheTest, PagesAreNewestFirstWithTotalIndependentOfThePage) {
  store("1", "INBOX", message("m1", "s", "jan-02", "2024-01-02T10:00:00Z"));
  store("2", "INBOX", message("m2", "s", "jan-03", "2024-01-03T10:00:00Z"));
  // SQLite treats null as smaller than any value, so in descending order the undated message comes
  // last.
  store("3", "INBOX", message("m3", "s", "undated"));
  // Two messages share a date, so the date alone does not fix their order. The pages expect "9"
  // before "10", the reverse of their order as text; without a fixed rule a message could show up
  // on two pages or on none.
  store("9", "Sent", message("m9", "s", "same-9", "2024-01-01T00:00:00Z"));
  store("10", "Sent", message("m10", "s", "same-10", "2024-01-01T00:00:00Z"));
  store("11", "INBOX", message("m11", "s", "gone", "2024-02-01T00:00:00Z"));
  // By date this message would be the first of all; its vanished mark keeps it out of both the
  // pages and the totals.
  ASSERT_TRUE(mark_message_vanished(*db, "a", "11"));
  // The same message id in another account is a separate row, which must not show in the pages of
  // account a.
  store("1", "INBOX", message("m1", "s", "other account", "2030-01-01"), "b");

  struct Case {
    std::optional<std::string> folder;
    std::optional<std::int64_t> limit, offset;
    std::vector<std::string> ids;
    std::int64_t total;
  };
  // The whole list is 2, 1, 9, 10, 3. A limit of -1 means no limit, so an offset of 3 leaves 10
  // and 3; an offset of -5 counts as 0. A limit of 0 gives no messages but still the total of 5.
  // An empty folder name is a folder that matches nothing, not a request for all folders, and
  // "sent" is not "Sent".
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, {"2", "1", "9", "10", "3"}, 5},
      {std::nullopt, 2, std::nullopt, {"2", "1"}, 5},
      {std::nullopt, 2, 2, {"9", "10"}, 5},
      {std::nullopt, 0, std::nullopt, {}, 5},
      {std::nullopt, -1, 3, {"10", "3"}, 5},
      {std::nullopt, 1, -5, {"2"}, 5},
      {std::nullopt, 10, 50, {}, 5},
      {"Sent", std::nullopt, std::nullopt, {"9", "10"}, 2},
      {"", std::nullopt, std::nullopt, {}, 0},
      {"sent", std::nullopt, std::nullopt, {}, 0},
  };
  for (const auto& c : cases) {
    auto page = list_message_page(*db, "a", c.folder, c.limit, c.offset);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page_ids(*page), c.ids) << c.folder.value_or("(all)") << " " << c.limit.value_or(-99) << " "
                                      << c.offset.value_or(-99);
    EXPECT_EQ(page->total, c.total);
  }
  auto json = serialize_message_page(list_message_page(*db, "a", "INBOX", 1, 0).value());
  // The total of 3 counts messages 1, 2 and 3 in INBOX, although the page holds one. Comparing the
  // dumped text also fixes the order of the keys.
  EXPECT_EQ(json.dump(), R"({"messages":[{"providerMessageId":"2","folder":"INBOX","messageId":"m2","sender":"s",)"
                         R"("sentAt":"2024-01-03T10:00:00Z","subject":"jan-03"}],"total":3})");
}

// A total counted once serves the pages after it only while the file has not changed:
// every write of this connection, and every write another connection made, counts again.
TEST_F(CacheTest, AKeptPageTotalFollowsEveryChangeOfTheFile) {
  int counts = 0;
  // The trace callback runs when a statement starts. It has to be a plain C function, so the
  // lambda captures nothing and reaches the counter through the context pointer.
  sqlite3_trace_v2(
      db->handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* stmt, void*) {
        const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        // Recognises the count by the beginning of its SQL. If that query is reworded, the counter
        // stays at 0 and the check for two counts fails, so both must change together.
        if (text && std::string_view(text).starts_with("SELECT COUNT(*) FROM messages")) ++*static_cast<int*>(ctx);
        return 0;
      },
      &counts);
  auto total = [&](const std::optional<std::string>& folder) {
    auto page = list_message_page(*db, "a", folder, 1, 0);
    EXPECT_TRUE(page) << page.error().message;
    // A failed page gives -1, which equals none of the totals expected below.
    return page ? page->total : -1;
  };
  store("1", "INBOX", message("m1", "s", "one", "2024-01-01"));
  store("2", "Sent", message("m2", "s", "two", "2024-01-02"));
  counts = 0;  // storing asks whether a row exists
  EXPECT_EQ(total(std::nullopt), 2);
  EXPECT_EQ(total("INBOX"), 1);
  EXPECT_EQ(total(std::nullopt), 2);
  EXPECT_EQ(total("INBOX"), 1);
  // Four totals were asked for but only two different ones, all folders and INBOX, so totals are
  // kept per folder filter and one does not push out the other.
  EXPECT_EQ(counts, 2);  // each counted once

  store("3", "INBOX", message("m3", "s", "three", "2024-01-03"));
  EXPECT_EQ(total("INBOX"), 2);
  ASSERT_TRUE(mark_message_vanished(*db, "a", "1"));
  EXPECT_EQ(total("INBOX"), 1);
  EXPECT_EQ(total(std::nullopt), 2);
  store("9", "INBOX", message("m9", "s", "other account", "2024-01-09"), "b");
  // The row belongs to account b, so the total of a stays 2 whether or not the cache counts again.
  EXPECT_EQ(total(std::nullopt), 2);

  // This insert comes from a second connection, and SQLite's change counters of the first
  // connection do not include it. The cache has to notice the change in the file itself.
  raw_exec(file, "INSERT INTO messages (account_id, provider_message_id, folder, sender, recipients, subject, "
                 "body_text, raw, vanished) VALUES ('a', '4', 'INBOX', 's', 'r', 'four', 'b', x'00', 0)");
  // Messages 2, 3 and 4 are visible now. INBOX has 3 and 4, because 1 was marked as vanished
  // above.
  EXPECT_EQ(total(std::nullopt), 3);
  EXPECT_EQ(total("INBOX"), 2);
  raw_exec(file, "DELETE FROM messages WHERE account_id = 'a' AND provider_message_id = '2'");
  EXPECT_EQ(total(std::nullopt), 2);
  EXPECT_EQ(total("Sent"), 0);
  // The trace holds the address of the local counter, so it is taken off before the counter goes
  // out of scope; the connection outlives the test body.
  sqlite3_trace_v2(db->handle(), 0, nullptr, nullptr);
}

// No statement that the page, the folder list or the storing of a message runs walks the
// rows of the account (and past their raw bytes), nor sorts them: each reads an index.
TEST_F(CacheTest, ReadsOfABigAccountGoThroughAnIndex) {
  // The folder listing looks up the account first and fails for an unknown one, so the row must
  // exist although storing messages does not need it.
  ASSERT_TRUE(insert_account(*db, "a", "imap", "a@example.pt", std::nullopt));
  std::vector<std::string> statements;
  sqlite3_trace_v2(
      db->handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* stmt, void*) {
        // The text keeps its parameter marks without the bound values. EXPLAIN QUERY PLAN accepts
        // it in that form, so it can be explained later as it is.
        if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)))
          static_cast<std::vector<std::string>*>(ctx)->push_back(sql);
        return 0;
      },
      &statements);
  store("1", "INBOX", message("m1", "s", "one", "2024-01-01"));
  ASSERT_TRUE(list_message_page(*db, "a", std::nullopt, 50, 0));
  ASSERT_TRUE(list_message_page(*db, "a", "INBOX", 50, 10));
  ASSERT_TRUE(list_local_folder_names(*db, "a"));
  // The trace must end before the loop below. The EXPLAIN statements run on the same connection
  // and would be added to the list while the loop walks it, which can invalidate its iterators.
  sqlite3_trace_v2(db->handle(), 0, nullptr, nullptr);

  int reads = 0;
  for (const auto& sql : statements) {
    if (!sql.starts_with("SELECT") || sql.find("FROM messages") == std::string::npos) continue;
    ++reads;
    std::string plan;
    for (const auto& r : rows("EXPLAIN QUERY PLAN " + sql)) plan += r + "\n";
    // SQLite writes SEARCH for a lookup through a key or index and SCAN for a walk over all
    // entries. The text searched for also matches a scan that goes along an index, so that fails
    // here too. The next check refuses a sort in a temporary tree.
    EXPECT_EQ(plan.find("SCAN messages"), std::string::npos) << sql << "\n" << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE FOR ORDER BY"), std::string::npos) << sql << "\n" << plan;
  }
  // Without this lower bound the test would pass with nothing examined, for instance if the
  // queries no longer began with SELECT.
  EXPECT_GE(reads, 5);  // the candidates, the key check, count and page, the folders
}

TEST(MoveDetection, MessageIdAndSenderRules) {
  struct Case {
    std::string stored_id, stored_sender, incoming_id, incoming_sender;
    bool matches;
  };
  const std::vector<Case> cases = {
      {" <ABC@Host> ", "Ana@Example.pt", "abc@host", "ana@example.pt", true},
      {"abc@host", " ana@example.pt\t", "<<abc@host>>", "ANA@EXAMPLE.PT ", true},
      {"abc@host", "<ana@example.pt>", "abc@host", "ana@example.pt", false},
      {"ÁBC@host", "ana@example.pt", "ÁBC@host", "ana@example.pt", false},
      {"ábc@host", "ana@example.pt", "ÁBC@host", "ana@example.pt", true},
      {"abc@host", "ana@example.pt", "abd@host", "ana@example.pt", false},
      {"", "ana@example.pt", " <> ", "ana@example.pt", false},
      {"abc@host", "ana@example.pt", "abc@host", "bob@example.pt", false},
  };
  for (const auto& c : cases) {
    std::vector<VanishedRow> candidates = {{"old", c.stored_id, c.stored_sender, true}};
    EXPECT_EQ(find_moved_message(candidates, c.incoming_id, c.incoming_sender).has_value(), c.matches)
        << c.stored_id << " / " << c.incoming_id;
  }
  // The last field marks a row as vanished. The visible row stands first and matches by id and
  // sender, but it must be passed over; of the two vanished rows the earlier in the list wins, so
  // the order of the candidates decides.
  const std::vector<VanishedRow> two = {{"visible", "x@h", "s", false}, {"first", "x@h", "s", true},
                                        {"second", "x@h", "s", true}};
  EXPECT_EQ(find_moved_message(two, "x@h", "s"), std::optional<std::string>("first"));
  EXPECT_EQ(find_moved_message({}, "x@h", "s"), std::nullopt);
}

TEST_F(CacheTest, AVanishedMessageFoundInAnotherFolderMovesToTheNewKey) {
  // The stored id and sender differ from the later ones in case, brackets and spaces, so the match
  // must work on the folded forms while the stored text stays as it was.
  ParsedMessage first = message(" <MID@Host> ", "Ana@Example.pt", "first subject", "2024-01-01");
  first.in_reply_to = "parent@host";
  store("INBOX:1", "INBOX", first);
  ASSERT_TRUE(mark_message_vanished(*db, "a", "INBOX:1"));
  ParsedMessage again = message("mid@host", "ana@example.pt", "new subject", "2024-01-02");
  store("Archive:7", "Archive", again);
  // One row is left, so the old key was changed and no second message was added. Key, folder,
  // mark, subject, date and raw bytes come from the new copy; message id, sender and in_reply_to
  // stay those of the first, and "parent@host" survives although the new copy has none.
  EXPECT_EQ(rows("SELECT provider_message_id, folder, vanished, subject, sent_at, message_id, sender, in_reply_to, raw "
                 "FROM messages"),
            (std::vector<std::string>{
                "Archive:7|Archive|0|new subject|2024-01-02| <MID@Host> |Ana@Example.pt|parent@host|raw Archive:7"}));

  // Without a Message-ID nothing is moved.
  ASSERT_TRUE(mark_message_vanished(*db, "a", "Archive:7"));
  store("Other:1", "Other", message(std::nullopt, "ana@example.pt", "no id"));
  // The sender equals that of the vanished row, but without an id there is nothing to match, so
  // the vanished row stays and a second row is added.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);

  // A visible message stored again keeps its first subject and date.
  store("Other:1", "Other2", message("changed", "x", "changed subject", "2030-01-01"));
  // Only the folder follows the second call. Subject, date and message id keep their first values,
  // nulls included, which sets this update of a visible row apart from the move above.
  EXPECT_EQ(rows("SELECT folder, subject, sent_at, message_id FROM messages WHERE provider_message_id = 'Other:1'"),
            (std::vector<std::string>{"Other2|no id|NULL|NULL"}));
}

TEST_F(CacheTest, AMoveNeverTargetsAKeyThatAlreadyHasARow) {
  // The same message is held in two folders; one copy vanishes, the other is stored again.
  store("INBOX:1", "INBOX", message("same@host", "s@example.pt", "copy in inbox"));
  store("Archive:5", "Archive", message("same@host", "s@example.pt", "copy in archive"));
  ASSERT_TRUE(mark_message_vanished(*db, "a", "INBOX:1"));
  store("Archive:5", "Archive", message("same@host", "s@example.pt", "copy in archive"));
  // Account and message id form the primary key, so moving INBOX:1 onto Archive:5 would clash with
  // the row already there. The vanished copy stays as it is, and the visible one is just updated.
  EXPECT_EQ(rows("SELECT provider_message_id, vanished FROM messages ORDER BY provider_message_id"),
            (std::vector<std::string>{"Archive:5|0", "INBOX:1|1"}));

  // A vanished row under the incoming key itself still takes the move path.
  ASSERT_TRUE(mark_message_vanished(*db, "a", "Archive:5"));
  store("Archive:5", "Archive", message("same@host", "s@example.pt", "replaced subject", "2024-05-05"));
  // Subject and date are the new ones, which an update of a visible row would not have written.
  // The other vanished copy has the same id and sender but must stay hidden, as the check after
  // this one shows.
  EXPECT_EQ(rows("SELECT vanished, subject, sent_at FROM messages WHERE provider_message_id = 'Archive:5'"),
            (std::vector<std::string>{"0|replaced subject|2024-05-05"}));
  EXPECT_EQ(rows("SELECT vanished FROM messages WHERE provider_message_id = 'INBOX:1'"),
            (std::vector<std::string>{"1"}));
}

TEST_F(CacheTest, LocalFolderListsDifferForImapAndGraph) {
  ASSERT_TRUE(insert_account(*db, "a", "imap", "a@example.pt", std::nullopt));
  ASSERT_TRUE(insert_account(*db, "g", "graph", "g@example.pt", std::nullopt));
  // The provider is compared by case, so an account marked "IMAP" is listed by the rule for the
  // others and not by that for "imap".
  ASSERT_TRUE(insert_account(*db, "u", "IMAP", "u@example.pt", std::nullopt));
  for (std::string acc : {"a", "g", "u"}) {
    store("1", "INBOX", message("1", "s", "s"), acc);
    store("2", "Sent", message("2", "s", "s"), acc);
    store("3", "Trash", message("3", "s", "s"), acc);
    ASSERT_TRUE(mark_message_vanished(*db, acc, "3"));
    ASSERT_TRUE(replace_account_folders(*db, acc, {"INBOX", "archive"}));
  }
  // For "imap" the list joins the folders of visible messages with the selected ones, so "archive"
  // appears without any message in it. The other two accounts get only the folders of their
  // messages. Trash is missing in all three, as its single message has vanished.
  EXPECT_EQ(list_local_folder_names(*db, "a").value(), (std::vector<std::string>{"INBOX", "Sent", "archive"}));
  EXPECT_EQ(list_local_folder_names(*db, "g").value(), (std::vector<std::string>{"INBOX", "Sent"}));
  EXPECT_EQ(list_local_folder_names(*db, "u").value(), (std::vector<std::string>{"INBOX", "Sent"}));
  auto missing = list_local_folder_names(*db, "nobody");
  // An unknown account is an error here, not an empty list, so a caller can tell it from a mailbox
  // without folders.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "mailbox not found");
}

TEST_F(CacheTest, AttachmentsAreReplacedAndReadAlsoWhenVanished) {
  ParsedMessage m = message("m", "s", "with files");
  m.attachments = {attachment("a.pdf", "AAAA"), attachment("b.pdf", "BB"), attachment("c.pdf", "C")};
  store("1", "INBOX", m);
  // The second set is shorter than the first. If the rows were only overwritten place by place,
  // c.pdf would remain at ordinal 2, which is read further down and must be absent.
  m.attachments = {attachment("x.pdf", "XXXXX"), attachment("y.pdf", "")};
  m.attachments[1].content_id = "cid@host";
  store("1", "INBOX", m);
  ASSERT_TRUE(mark_message_vanished(*db, "a", "1"));

  auto listed = list_attachment_rows(*db, "a", "1");
  ASSERT_TRUE(listed) << listed.error().message;
  common::Json json = common::Json::array();
  for (const auto& a : *listed) json.push_back(serialize_attachment_info(a));
  EXPECT_EQ(json.dump(),
            R"([{"ordinal":0,"filename":"x.pdf","mimeType":"application/pdf","disposition":"attachment",)"
            R"("contentId":null,"sha256":"sha-XXXXX","sizeBytes":5},)"
            R"({"ordinal":1,"filename":"y.pdf","mimeType":"application/pdf","disposition":"attachment",)"
            R"("contentId":"cid@host","sha256":"sha-","sizeBytes":0}])");
  EXPECT_EQ(read_attachment_bytes(*db, "a", "1", 0).value(), std::optional<std::string>("XXXXX"));
  // An attachment of zero bytes is found and gives an empty text; an ordinal that does not exist
  // gives no value. Callers depend on the difference.
  EXPECT_EQ(read_attachment_bytes(*db, "a", "1", 1).value(), std::optional<std::string>(""));
  EXPECT_EQ(read_attachment_bytes(*db, "a", "1", 2).value(), std::nullopt);

  // A message stored again without attachments must lose the old ones, so an empty set still has
  // to clear the rows.
  m.attachments.clear();
  store("1", "INBOX", m);
  EXPECT_TRUE(list_attachment_rows(*db, "a", "1").value().empty());
  EXPECT_TRUE(list_attachment_rows(*db, "a", "no-such").value().empty());
}

TEST_F(CacheTest, MessageDetailCarriesRawBytesAsBase64AndIgnoresTheVanishedMark) {
  ParsedMessage m = message("mid", "s@example.pt", "detail", "2024-01-01");
  m.body_html = "<p>hi</p>";
  m.references_header = "a@h b@h";
  // The length is given because the text contains a zero byte, at which the plain constructor
  // would stop: 10 bytes of header, 4 of line ends, then 00 and ff make 16.
  const std::string raw("Subject: x\r\n\r\n\x00\xff", 16);
  ASSERT_TRUE(store_fetched_message(*db, "a", "7", "INBOX", m, raw));
  ASSERT_TRUE(mark_message_vanished(*db, "a", "7"));
  auto detail = get_message_row(*db, "a", "7");
  ASSERT_TRUE(detail && *detail);
  // The Base64 text is checked by decoding it back to the raw bytes, zero byte and ff included,
  // which allows the expected JSON below to reuse it.
  EXPECT_EQ(common::base64_decode((*detail)->raw_base64).value(), raw);
  EXPECT_EQ(serialize_message_detail(**detail).dump(),
            R"({"providerMessageId":"7","folder":"INBOX","messageId":"mid","sender":"s@example.pt",)"
            R"("recipients":"to@example.pt","sentAt":"2024-01-01","subject":"detail","bodyText":"body of detail",)"
            R"("bodyHtml":"<p>hi</p>","inReplyTo":null,"referencesHeader":"a@h b@h","rawBase64":")" +
                (*detail)->raw_base64 + R"("})");
  EXPECT_EQ(get_message_row(*db, "a", "8").value(), std::nullopt);
  EXPECT_EQ(get_message_row(*db, "b", "7").value(), std::nullopt);
}

TEST_F(CacheTest, MessageDetailWrittenAsTextIsTheTextOfItsTree) {
  // Escapes in the texts, absent optional fields, and a raw message longer than one
  // Base64 piece whose length is no multiple of three.
  ParsedMessage m = message("mid", "\"S\" <s@example.pt>", "tab\there\x01 \xc3\xa7\xe2\x82\xac", "2024-01-01");
  m.message_id.reset();
  m.body_text = "line\r\nback\\slash /";
  // That is 98,306 bytes: 98,304 divides by three and two bytes are left over, so the Base64 ends
  // in one padding sign.
  std::string raw(3 * 16384 * 2 + 2, '\0');
  // Since 7 and 256 share no factor, the values run through all 256 bytes before they repeat, so
  // the encoder meets each possible byte.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(store_fetched_message(*db, "a", "9", "INBOX", m, raw));
  auto tree = get_message_row(*db, "a", "9");
  auto bytes = get_message_row_raw(*db, "a", "9");
  ASSERT_TRUE(tree && *tree && bytes && *bytes);
  // The two readers differ in where they leave the raw message: get_message_row gives it as
  // Base64, get_message_row_raw gives the plain bytes and leaves the Base64 field empty.
  EXPECT_TRUE((*bytes)->raw_base64.empty());
  EXPECT_EQ((*bytes)->raw, raw);
  // The text already in the string must survive, which shows that the writer appends to its output
  // and does not clear it first.
  std::string text = "prefix:";
  write_message_detail_json(**bytes, text);
  // The tree is dumped compactly, with non-ASCII characters left as they are and with invalid
  // UTF-8 replaced instead of raising an exception. The direct writer must agree with exactly
  // these settings.
  EXPECT_EQ(text, "prefix:" + serialize_message_detail(**tree).dump(-1, ' ', false, common::Json::error_handler_t::replace));
  // The three inputs cover no bytes, a single byte, which needs two padding signs, and a message
  // longer than one piece.
  for (std::string_view b : {std::string_view(), std::string_view("a"), std::string_view(raw)}) {
    std::string s;
    append_base64_string(s, b);
    EXPECT_EQ(s, common::Json(common::base64_encode(b)).dump());
  }
}

TEST_F(CacheTest, MessageDetailTextReadsItsBodiesInPiecesAsTheRowReadsThem) {
  // The bodies go from the cache's pages into the reply a piece (192 KiB) at a time; the
  // reply and the error of each stored shape are those of the row read whole.
  const std::string euro_run = "a" + [] {
    // A piece of 196,608 bytes is a multiple of three, so euro signs alone would end exactly on
    // it. The leading "a" shifts them: after 1 + 65,535 * 3 = 196,606 bytes the next character has
    // two bytes in the first piece and one in the second. The full text has 450,001 bytes, which
    // takes three pieces.
    std::string s;
    for (int i = 0; i < 150000; ++i) s += "\xE2\x82\xAC";  // a character across each piece's end
    return s;
  }();
  // Two hex digits make one byte, so 2 * 196608 digits are 196,608 bytes of 0x44 and the ff has
  // index 196,608, just behind the first 192 KiB. The error must give the index in the whole text
  // and not in the piece.
  const std::string bad_late = "x'" + std::string(2 * 196608, '4') + "ff'";  // hex: an invalid byte in the third piece
  struct Case {
    std::string what, update, error;  // "" for none
  } cases[] = {
      {"bodies of several pieces with escapes",
       "UPDATE messages SET body_text = '" + euro_run + "', body_html = '\"q\" ' || char(1) || ' \\ ' || '" +
           euro_run + "'",
       ""},
      {"an empty text body and no HTML", "UPDATE messages SET body_text = '', body_html = NULL", ""},
      {"a text body that is not UTF-8 in a later piece", "UPDATE messages SET body_text = CAST(" + bad_late + " AS TEXT)",
       "Conversion error from type Text at index: 7, invalid utf-8 sequence of 1 bytes from index 196608"},
      {"a text body that ends inside a character", "UPDATE messages SET body_text = CAST(x'41e282' AS TEXT)",
       "Conversion error from type Text at index: 7, incomplete utf-8 byte sequence from index 1"},
      {"a text body stored as bytes", "UPDATE messages SET body_text = x'41'",
       "Invalid column type Blob at index: 7, name: body_text"},
      {"an HTML body stored as bytes", "UPDATE messages SET body_html = x'41'",
       "Invalid column type Blob at index: 8, name: body_html"},
      {"a bad text body before a bad later column",
       "UPDATE messages SET body_text = CAST(x'ff' AS TEXT), in_reply_to = x'00'",
       "Conversion error from type Text at index: 7, invalid utf-8 sequence of 1 bytes from index 0"},
      {"a bad later column after good bodies", "UPDATE messages SET references_header = x'00'",
       "Invalid column type Blob at index: 10, name: references_header"},
  };
  // Both ways of reading must report the first bad column in column order: with a bad body at
  // index 7 and a bad in_reply_to behind it, the body is named. When only a column after the
  // bodies is bad, the reply must still fail although the bodies were good.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedMessage m = message("mid", "s@example.pt", "detail", "2024-01-01");
    m.body_html = "<p>hi</p>";
    // The id contains the name of the case, so each update hits its own row. The messages share
    // one message id and sender, but the earlier rows are visible and so are not moved to the new
    // key.
    const std::string id = "d-" + c.what;
    store(id, "INBOX", m);
    sql(c.update + " WHERE provider_message_id = '" + id + "'");
    auto tree = get_message_row(*db, "a", id);
    auto text = message_detail_text(*db, "a", id, 0);
    // The text after the check is evaluated only when exactly one of the two reads failed, so it
    // takes the error from the one that has it.
    ASSERT_EQ(text.has_value(), tree.has_value()) << (tree ? text.error().message : tree.error().message);
    EXPECT_EQ(tree ? "" : tree.error().message, c.error);
    if (tree) {
      ASSERT_TRUE(*tree && *text);
      // The comparison stands inside EXPECT_TRUE, so a mismatch does not print both texts, which
      // run to hundreds of kilobytes in the first case.
      EXPECT_TRUE(**text == serialize_message_detail(**tree).dump(-1, ' ', false, common::Json::error_handler_t::replace));
    } else {
      EXPECT_EQ(text.error().message, tree.error().message);
    }
  }
}

// ---- batch writers ----

TEST_F(CacheTest, GraphBatchWritesChangesBeforeCursors) {
  store("gone", "Inbox", message("g", "s", "to be removed"));
  ASSERT_TRUE(save_folder_state(*db, "a", "folder-1", FolderState{3, 4, 5, "old-cursor"}));
  ParsedMessage with_file = message("n1", "s", "new one");
  with_file.attachments = {attachment("f.pdf", "F")};
  // The third field says whether the entry is a removal, in which case message and raw bytes stay
  // empty. The list mixes a removal of a stored message, two new messages and a removal of one
  // that was not stored.
  const std::vector<GraphChange> changes = {
      {"gone", "Inbox", true, {}, ""},
      {"n1", "Inbox", false, with_file, "raw-n1"},
      {"n2", "Inbox/Sub", false, message("n2", "s", "second"), "raw-n2"},
      {"never-stored", "Inbox", true, {}, ""},
  };
  ASSERT_TRUE(apply_graph_batch(*db, "a", changes, {{"folder-1", ""}, {"folder-2", "https://graph/delta?x=1"}}));
  // A removal sets the vanished mark and keeps the row. Removing an id that has no row adds none
  // and is no error.
  EXPECT_EQ(rows("SELECT provider_message_id, folder, vanished FROM messages ORDER BY provider_message_id"),
            (std::vector<std::string>{"gone|Inbox|1", "n1|Inbox|0", "n2|Inbox/Sub|0"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE provider_message_id = 'n1'"), 1);
  // The empty cursor clears only the cursor; a new folder row gets the default state.
  EXPECT_EQ(load_folder_state(*db, "a", "folder-1").value(), (FolderState{3, 4, 5, std::nullopt}));
  EXPECT_EQ(load_folder_state(*db, "a", "folder-2").value(),
            (FolderState{std::nullopt, 0, std::nullopt, "https://graph/delta?x=1"}));

  // Removed then stored ends visible; stored then removed ends vanished.
  ASSERT_TRUE(apply_graph_batch(*db, "a",
                                {{"x", "Inbox", true, {}, ""},
                                 {"x", "Inbox", false, message("x", "s", "x"), "raw"},
                                 {"y", "Inbox", false, message("y", "s", "y"), "raw"},
                                 {"y", "Inbox", true, {}, ""}},
                                {}));
  // The entries take effect in the order given. The first removal of x finds no row, so the later
  // store decides; y is stored first and then hidden by its removal.
  EXPECT_EQ(rows("SELECT provider_message_id, vanished FROM messages WHERE provider_message_id IN ('x', 'y') ORDER BY 1"),
            (std::vector<std::string>{"x|0", "y|1"}));
}

TEST_F(CacheTest, AGraphRemovalFromAnotherFolderDoesNotHideAMovedMessage) {
  store("imm-1", "Inbox", message("m1", "s", "moved"));
  // The new folder's delta stores the item under its unchanged id, then the old folder's
  // delta reports it removed.
  ASSERT_TRUE(apply_graph_batch(*db, "a",
                                {{"imm-1", "Archive", false, message("m1", "s", "moved"), "raw"},
                                 {"imm-1", "Inbox", true, {}, ""}},
                                {}));
  // The row already says Archive when the removal from Inbox arrives. The folders differ, so the
  // removal is ignored; judged by the id alone it would hide a message that still exists.
  EXPECT_EQ(rows("SELECT folder, vanished FROM messages"), (std::vector<std::string>{"Archive|0"}));
  // The same in a later run.
  ASSERT_TRUE(apply_graph_batch(*db, "a", {{"imm-1", "Inbox", true, {}, ""}}, {}));
  EXPECT_EQ(rows("SELECT folder, vanished FROM messages"), (std::vector<std::string>{"Archive|0"}));
  // A removal from its own folder, or one that names no folder, hides it.
  ASSERT_TRUE(apply_graph_batch(*db, "a", {{"imm-1", "Archive", true, {}, ""}}, {}));
  EXPECT_EQ(rows("SELECT folder, vanished FROM messages"), (std::vector<std::string>{"Archive|1"}));
  store("imm-2", "Inbox", message("m2", "s", "other"));
  ASSERT_TRUE(apply_graph_batch(*db, "a", {{"imm-2", "", true, {}, ""}}, {}));
  EXPECT_EQ(rows("SELECT vanished FROM messages WHERE provider_message_id = 'imm-2'"), (std::vector<std::string>{"1"}));
}

TEST_F(CacheTest, AGraphBatchThatFailsPartWayKeepsEarlierChangesAndSavesNoCursor) {
  // RAISE(ABORT) undoes the failing statement and returns the given text as its error, which makes
  // the third of the four changes fail at a known place.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.provider_message_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const std::vector<GraphChange> changes = {
      {"ok1", "Inbox", false, message("1", "s", "1"), "r1"},
      {"ok2", "Inbox", false, message("2", "s", "2"), "r2"},
      {"bad", "Inbox", false, message("3", "s", "3"), "r3"},
      {"ok4", "Inbox", false, message("4", "s", "4"), "r4"},
  };
  auto r = apply_graph_batch(*db, "a", changes, {{"folder-1", "cursor"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refused by test");
  // The changes before the failing one stay stored, and ok4 after it is not tried.
  EXPECT_EQ(rows("SELECT provider_message_id FROM messages ORDER BY 1"), (std::vector<std::string>{"ok1", "ok2"}));
  // With no cursor saved, the next run starts from the old position and receives these changes
  // again. A cursor stored here would skip "bad" and "ok4" for good.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 0);
}

// A batch reads the account's vanished rows once and then keeps them in step itself; its
// result must be that of storing the same changes one at a time, each reading them anew.
// The batch below moves one vanished row twice over (two matches: the first by key wins,
// the second goes to the next message, a third finds none), hides rows and moves them
// within the batch, moves rows onto their own key, refuses moves onto a taken key, and
// ignores another account's rows and a removal from a folder the row is not in.
TEST_F(CacheTest, ABatchStoresExactlyWhatItsChangesStoredOneByOneWould) {
  // Takes the cache as a parameter because two caches must start from the same rows: one gets the
  // changes as a batch, the other gets them singly.
  auto seed = [](MailCache& c) {
    auto put = [&](const std::string& account, const std::string& id, const std::string& folder,
                   const std::string& mid, const std::string& sender, bool vanished) {
      ParsedMessage m = message(mid, sender, "seed " + id, "2024-01-01");
      m.attachments = {attachment("seed-" + id + ".pdf", id)};
      ASSERT_TRUE(store_fetched_message(c, account, id, folder, m, "raw " + id));
      if (vanished) {
        ASSERT_TRUE(mark_message_vanished(c, account, id));
      }
    };
    put("a", "A2", "Inbox", "same@host", " ana <a@x>", true);
    put("a", "A1", "Inbox", "<Same@Host>", "Ana <a@x>", true);
    put("a", "C", "Inbox", "c@host", "c@x", false);
    put("a", "D", "Inbox", "d@host", "d@x", true);
    put("a", "E", "Archive", "e@host", "e@x", false);
    put("a", "Q", "Inbox", "q@host", "q@x", true);
    put("a", "V", "Inbox", "v@host", "v@x", false);
    put("a", "W", "Inbox", "w@host", "w@x", true);
    put("z", "Z1", "Inbox", "same@host", "Ana <a@x>", true);
  };
  // The subject begins with "batch" here and with "seed" in the starting rows, so the final list
  // shows whose text each row holds. The number of files varies to check that attachments are
  // replaced along with the row.
  auto stored = [](std::string id, std::string folder, std::string mid, std::string sender, int files = 1) {
    GraphChange c{id, folder, false, message(mid, sender, "batch " + id, "2024-02-02"), "raw2 " + id};
    for (int i = 0; i < files; ++i) c.parsed.attachments.push_back(attachment(id + "-" + std::to_string(i), "b" + id));
    return c;
  };
  // With no folder named, the removal applies wherever the row is; with a folder it applies only
  // if the row is in that folder, as the two removals of E show.
  auto removed = [](std::string id, std::string folder = "") { return GraphChange{id, folder, true, {}, ""}; };
  const std::vector<GraphChange> changes = {
      stored("N1", "Inbox2", "SAME@host", "ana <a@x>"),  // moves A1 (before A2 by key)
      stored("N2", "Inbox2", "same@host", "ANA <A@X>"),  // moves A2
      stored("N3", "Inbox2", "same@host", "ana <a@x>"),  // none left in account a
      removed("C"),
      stored("N4", "Inbox2", " <c@host> ", "C@X", 2),  // moves C, hidden within the batch
      stored("D", "Inbox3", "d@host", "d@x", 0),       // onto its own key
      removed("E", "Inbox"),                            // not its folder: stays visible
      stored("N5", "Inbox2", "e@host", "e@x"),          // E is visible: a new row
      removed("E", "Archive"),
      stored("N6", "Inbox2", "E@HOST", "e@x"),         // moves E
      stored("V", "Inbox", "q@host", "q@x"),           // V's key is taken: Q stays vanished
      removed("never-stored"),
      stored("N4", "Inbox4", "c@host", "c@x", 1),      // N4 again, now visible: an update
      removed("N1"),
      stored("N7", "Inbox2", "same@host", "Ana <a@x>"),  // moves N1 (hidden within the batch)
      removed("N3"),
      stored("N3", "Inbox5", "same@host", "ana <a@x>"),  // back onto its own key
      stored("W", "Inbox", "other@host", "w@x"),         // its own key, no match: visible again
      stored("N8", "Inbox2", "w@host", "w@x"),           // W is visible: a new row
  };

  seed(*db);
  ASSERT_TRUE(apply_graph_batch(*db, "a", changes, {}));

  TempDir other;
  auto single = open_email_cache(other.path() / "email.sqlite");
  ASSERT_TRUE(single);
  seed(**single);
  // A removal goes through a batch of one, so it follows the same folder rule, and a store goes
  // through store_fetched_message. No call carries over what an earlier one had read, which makes
  // this cache the reference for the batch.
  for (const auto& c : changes) {
    if (c.removed) {
      ASSERT_TRUE(apply_graph_batch(**single, "a", {c}, {}));
    } else {
      ASSERT_TRUE(store_fetched_message(**single, "a", c.provider_message_id, c.folder, c.parsed, c.raw));
    }
  }

  const std::string all_messages = "SELECT * FROM messages ORDER BY account_id, provider_message_id";
  const std::string all_attachments = "SELECT * FROM attachments ORDER BY account_id, provider_message_id, ordinal";
  // All columns are compared, so a difference in any stored field shows up, not only in those
  // listed further down.
  EXPECT_EQ(rows(all_messages), column_texts((*single)->handle(), all_messages));
  EXPECT_EQ(rows(all_attachments), column_texts((*single)->handle(), all_attachments));
  // D was moved onto its own key and reads "batch". V and W were updated under their keys and keep
  // "seed", since an update leaves the subject alone. Q is still vanished because V's key was
  // taken, and Z1 of account z is untouched.
  EXPECT_EQ(rows("SELECT account_id, provider_message_id, vanished, subject FROM messages ORDER BY 1, 2"),
            (std::vector<std::string>{"a|D|0|batch D", "a|N2|0|batch N2", "a|N3|0|batch N3", "a|N4|0|batch N4",
                                      "a|N5|0|batch N5", "a|N6|0|batch N6", "a|N7|0|batch N7", "a|N8|0|batch N8",
                                      "a|Q|1|seed Q", "a|V|0|seed V", "a|W|0|seed W", "z|Z1|1|seed Z1"}));
}

// A stored message's row and attachment rows commit together: a failure on the second
// attachment, or a crash of the process before the commit, leaves neither, and a message
// stored before keeps its old row and attachments.
TEST_F(CacheTest, AMessageAndItsAttachmentsCommitTogether) {
  ParsedMessage first = message("m@host", "s", "first");
  first.attachments = {attachment("old.pdf", "OLD")};
  store("1", "INBOX", first);
  ParsedMessage m = message("n@host", "s", "second");
  m.attachments = {attachment("a.pdf", "A"), attachment("bad.pdf", "B")};
  ParsedMessage again = message("m@host", "s", "first again");
  // The second version of message 1 carries the refused file too, so one test covers both a new
  // message and the replacement of a stored one.
  again.attachments = m.attachments;
  const std::string before = rows("SELECT folder, raw FROM messages WHERE provider_message_id = '1'").at(0);

  // The refused file is the second of two, so the message row and the first attachment are already
  // written when the error comes. Being temporary, the trigger belongs to this connection alone
  // and leaves the file's schema unchanged.
  sql("CREATE TEMP TRIGGER refuse BEFORE INSERT ON attachments WHEN NEW.filename = 'bad.pdf' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto failed = store_fetched_message(*db, "a", "2", "INBOX", m, "raw 2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "refused by test");
  // The same rule must hold when a message is stored through a batch object. The failed call names
  // folder "Other" and new raw bytes, and neither may show in the row afterwards.
  MessageBatch batch(*db, "a");
  EXPECT_FALSE(batch.store("1", "Other", again, "raw again"));
  EXPECT_EQ(rows("SELECT provider_message_id, folder, raw FROM messages"), (std::vector<std::string>{"1|" + before}));
  EXPECT_EQ(rows("SELECT provider_message_id, filename FROM attachments"), (std::vector<std::string>{"1|old.pdf"}));
  EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));  // no transaction left open
  sql("DROP TRIGGER refuse");

  // The process ends between the message row and its attachments.
  db.reset();
  // The block runs in a child process, and an SQLite connection must not be carried across a fork,
  // hence the reset before it. The trigger calls end_process, which leaves with code 7 while the
  // transaction is open; _Exit runs no destructors, so nothing is rolled back by code. Reaching
  // the end of the block or failing to open the file gives code 1 and fails the check.
  EXPECT_EXIT(
      {
        auto child = open_email_cache(file);
        if (!child) std::_Exit(1);
        sqlite3_create_function((*child)->handle(), "end_process", 0, SQLITE_UTF8, nullptr,
                                [](sqlite3_context*, int, sqlite3_value**) { std::_Exit(7); }, nullptr, nullptr);
        sqlite3_exec((*child)->handle(),
                     "CREATE TEMP TRIGGER crash BEFORE INSERT ON attachments WHEN NEW.filename = 'bad.pdf' "
                     "BEGIN SELECT end_process(); END",
                     nullptr, nullptr, nullptr);
        (void)store_fetched_message(**child, "a", "2", "INBOX", m, "raw 2");
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(7), "");
  // Opening the file again lets SQLite drop what the child had written but not committed, so only
  // the first message and its old attachment may be found.
  auto reopened = open_email_cache(file);
  ASSERT_TRUE(reopened);
  db = std::move(*reopened);
  EXPECT_EQ(rows("SELECT provider_message_id FROM messages"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(rows("SELECT provider_message_id, filename FROM attachments"), (std::vector<std::string>{"1|old.pdf"}));
}

// ---- bookkeeping ----

TEST_F(CacheTest, BookkeepingIsStoredAsGiven) {
  EXPECT_FALSE(is_message_ingested(*db, "a", "1").value());
  ASSERT_TRUE(mark_message_ingested(*db, "a", "1"));
  // Marking a message twice must succeed and leave one row, so a repeated run does no harm.
  ASSERT_TRUE(mark_message_ingested(*db, "a", "1"));
  EXPECT_TRUE(is_message_ingested(*db, "a", "1").value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ingested"), 1);

  for (auto id : {"abc", "9", "10", "9"}) ASSERT_TRUE(mark_message_classified(*db, "a", id));
  // The repeated "9" is kept once, and the ids are ordered as text, which puts "10" before "9".
  EXPECT_EQ(list_classified_ids(*db, "a").value(), (std::vector<std::string>{"10", "9", "abc"}));
  EXPECT_TRUE(list_classified_ids(*db, "b").value().empty());

  ASSERT_TRUE(replace_message_suggestions(*db, "a", "A", {{"c1", "r1"}, {"c2", "r2"}}));
  ASSERT_TRUE(replace_message_suggestions(*db, "a", "B", {{"c3", "r3"}}));
  // An empty list removes the suggestions of message A and leaves those of B in place.
  ASSERT_TRUE(replace_message_suggestions(*db, "a", "A", {}));
  auto suggestions = list_suggestion_rows(*db, "a").value();
  EXPECT_EQ(suggestions, (std::vector<SuggestionRow>{{"B", "c3", "r3"}}));
  EXPECT_EQ(serialize_suggestion_row(suggestions.at(0)).dump(), R"({"providerMessageId":"B","caseId":"c3","reason":"r3"})");
  // A repeated case id fails on the key, wherever it stands, and leaves the earlier set whole.
  for (const std::vector<std::pair<std::string, std::string>>& list :
       {std::vector<std::pair<std::string, std::string>>{{"c4", "r"}, {"c4", "r"}},
        {{"c4", "r"}, {"c5", "r"}, {"c4", "other reason"}},
        {{"c3", "r3"}, {"c3", "r3"}}}) {
    // The third list repeats a pair that is already stored, so the clash must come from within the
    // new list. The old set has to be there again after the failure, even though it was due to be
    // replaced.
    auto dup = replace_message_suggestions(*db, "a", "B", list);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message,
              "UNIQUE constraint failed: suggestions.account_id, suggestions.provider_message_id, suggestions.case_id");
    EXPECT_EQ(list_suggestion_rows(*db, "a").value(), (std::vector<SuggestionRow>{{"B", "c3", "r3"}}));
  }
  // The connection is left outside any transaction: the next write commits on its own.
  EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));

  EXPECT_EQ(get_classification_json(*db, "a", "k").value(), std::nullopt);
  ASSERT_TRUE(put_classification_row(*db, "a", "k", "s1", R"({"v":1})"));
  ASSERT_TRUE(put_classification_row(*db, "a", "k", "s2", ""));
  // The second write replaces the first under the same account and key, even with another snapshot
  // key, which the lookup does not ask for. An empty text is a stored value and differs from
  // finding no row.
  EXPECT_EQ(get_classification_json(*db, "a", "k").value(), std::optional<std::string>(""));
  EXPECT_EQ(rows("SELECT snapshot_key FROM classifications"), (std::vector<std::string>{"s2"}));
}

TEST_F(CacheTest, ManySuggestionsAreStoredAndReadBackInOneReplacement) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 10'000; ++i) pairs.emplace_back("case-" + std::to_string(i), "reason " + std::to_string(i));
  ASSERT_TRUE(replace_message_suggestions(*db, "a", "M", {{"old", "kept until replaced"}}));
  ASSERT_TRUE(replace_message_suggestions(*db, "a", "M", pairs));
  auto listed = list_suggestion_rows(*db, "a").value();
  std::vector<std::pair<std::string, std::string>> back;
  for (auto& r : listed) {
    EXPECT_EQ(r.provider_message_id, "M");
    back.emplace_back(std::move(r.case_id), std::move(r.reason));
  }
  // Both lists are sorted before they are compared, so the test does not depend on the order in
  // which rows are returned; as text "case-10" comes before "case-2" in any case.
  std::sort(back.begin(), back.end());
  auto want = pairs;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(back, want);

  // The last pair repeats the first: nothing of the 10,000 new ones is stored.
  auto repeated = pairs;
  // The suffix marks the reasons of the new set. The case ids are the same as those stored, so
  // only the reasons can show whether old or new rows are left.
  for (auto& [c, r] : repeated) r += " (new)";
  repeated.push_back(repeated.front());
  ASSERT_FALSE(replace_message_suggestions(*db, "a", "M", repeated));
  // The clash comes with the last of 10,001 pairs, after the other new ones were accepted. Finding
  // 10,000 rows and none with the suffix shows that the old set is complete again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM suggestions"), 10'000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM suggestions WHERE reason LIKE '%(new)'"), 0);
}

}  // namespace

}  // namespace cache_test
