// Mail commands that need no server: validation of a commit, the due rule, intervals,
// a failed cache write after the secret was stored, and the bookkeeping commands.
#include "email/commands/commands.hpp"
#include "email/secrets.hpp"
#include "support/mail_bridge.hpp"
#include "platform/test_credentials.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <limits>

namespace commands_local_test {

using namespace quorvane;

namespace {
using namespace quorvane::email;
using namespace quorvane::email::commands;
using namespace testsupport;

// Used as both a time and an interval, to push the due rule's arithmetic to its limits.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(MailCommands, DueRuleAtItsBoundaries) {
  AccountRow row;
  row.interval_secs = 300;
  EXPECT_TRUE(sync_due(row, 0)) << "never synchronised";
  row.last_sync_at = 1'000'000;
  // Times are in milliseconds and the interval in seconds: 1,000,000 + 300 × 1000 = 1,300,000. The
  // account is due at exactly that moment and not one millisecond earlier.
  EXPECT_TRUE(sync_due(row, 1'300'000));
  EXPECT_FALSE(sync_due(row, 1'299'999));
  EXPECT_FALSE(sync_due(row, 0)) << "a clock before 1970 reads as 0";
  row.last_sync_at = 2'000'000;
  // The elapsed time is negative here, so the account waits until the clock has passed the stamp
  // by a full interval.
  EXPECT_FALSE(sync_due(row, 1'000'000)) << "a stamp in the future";
  row.interval_secs = kMax;
  // Turning this interval into milliseconds overflows. Wrapped to 64 bits it would become -1000,
  // and the account would be due at once.
  EXPECT_FALSE(sync_due(row, kMax - 1)) << "the interval saturates instead of wrapping";
  row.last_sync_at = std::numeric_limits<std::int64_t>::min();
  row.interval_secs = 300;
  // The largest time minus the smallest does not fit either. Wrapped it would be -1, which would
  // read as not due.
  EXPECT_TRUE(sync_due(row, kMax)) << "the elapsed time saturates";
}

// In this process: the in-memory credential store and a cache under a temporary root.
struct Local {
  TempDir root;
  shell::PathResolver paths{"tech.tessary.quorvane"};
  EmailState state;
  // Not owned: it points at the store that credential_store() returns by reference. It stays null
  // when that store is of another type, so tests that count secrets assert it first.
  platform::MemoryCredentialStore* store = nullptr;
  Local() {
    ::setenv("QUORVANE_TEST_CREDENTIALS", "memory", 1);
    ::setenv("XDG_DATA_HOME", (root.path() / "home/.local/share").c_str(), 1);
    // The variables above must be set before this call, since they ask for the in-memory store and
    // point the data directory into the temporary root.
    store = dynamic_cast<platform::MemoryCredentialStore*>(&platform::credential_store());
    if (store) store->set_faults({});
  }
  // Answers 0 without a store as well, so a count proves something only after the pointer has been
  // checked.
  std::size_t secrets() const { return store ? store->size() : 0; }
};

// Valid but untidy input: spaces around address and user, no host, blank folder ids and a password
// of one space. A commit must accept it as it stands, so each refusal below comes from the change
// made to it.
CommitArgs imap_args() {
  CommitArgs a;
  a.provider = "imap";
  a.address = " lawyer@Example.PT ";
  a.host = "";
  a.username = " lawyer ";
  a.password = " ";
  a.folder_ids = {"INBOX", "", " \t", "Work"};
  return a;
}

TEST(MailCommands, CommitChecksInOrderAndStoresTheResolvedSecret) {
  Local l;
  ASSERT_NE(l.store, nullptr);
  ASSERT_EQ(l.secrets(), 0u);
  // Each case starts from a fresh copy of the valid arguments, so no change carries over to the
  // next one.
  auto with = [](auto change) {
    auto a = imap_args();
    change(a);
    return a;
  };
  // Cases with several faults pin the order of the checks: the first has bad folders, provider and
  // date and must name the folders; the second shows the date is checked before the provider. 30
  // February has the right form but is no real day. For an unknown account, an empty password
  // fails on the missing secret, while a given one gets as far as the account lookup.
  const std::vector<std::pair<CommitArgs, std::string>> refusals = {
      {with([](CommitArgs& a) { a.folder_ids = {" ", ""}; a.provider = "x"; a.sync_since = "bad"; }),
       "choose at least one folder"},
      {with([](CommitArgs& a) { a.sync_since = "2024-02-30"; a.provider = "x"; }), "sync date must be YYYY-MM-DD"},
      {with([](CommitArgs& a) { a.provider = "IMAP"; }), "unknown mailbox provider"},
      {with([](CommitArgs& a) { a.provider = " imap"; }), "unknown mailbox provider"},
      {with([](CommitArgs& a) { a.username = "  "; }), "address, username, and password are required"},
      {with([](CommitArgs& a) { a.password = ""; }), "password is required"},
      {with([](CommitArgs& a) { a.address = "nodomain"; }), "mailbox address has no domain"},
      {with([](CommitArgs& a) { a.address = "a@"; }), "mailbox address has no domain"},
      {with([](CommitArgs& a) { a.password = ""; a.account_id = "missing"; }), "mailbox secret is missing"},
      {with([](CommitArgs& a) { a.account_id = "missing"; }), "mailbox not found"},
  };
  for (const auto& [args, text] : refusals) {
    auto r = email_commit_mailbox(l.paths, l.state, args);
    // Stops the test if a commit was accepted, since there is then no error to read on the next
    // line.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_EQ(l.secrets(), 0u) << "no refusal stored a secret";

  auto a = imap_args();
  // Month and day may lack their leading zero; the settings below must show the date as
  // 2024-03-05.
  a.sync_since = "2024-3-5";
  a.account_id = "   ";  // blank: a new account
  auto view = email_commit_mailbox(l.paths, l.state, a);
  ASSERT_TRUE(view) << view.error();
  const std::string id = (*view)["id"].get<std::string>();
  // The user name is trimmed, but the password keeps its single space, because a space can be part
  // of a password. The blank host becomes "imap." plus the domain of the address, in the case it
  // was typed.
  const EmailSecret expected = ImapSecret{"lawyer", " ", "imap.Example.PT"};
  EXPECT_EQ(load_mailbox_secret(id).value(), std::optional<EmailSecret>(expected));
  auto settings = email_mailbox_settings(l.paths, l.state, id);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->dump(), R"({"address":"lawyer@Example.PT","provider":"imap","host":"imap.Example.PT",)"
                              R"("username":"lawyer","syncSince":"2024-03-05","folderIds":["INBOX","Work"]})");
}

TEST(MailCommands, ANewAccountsSecretGoesAgainWhenTheCacheWriteFails) {
  Local l;
  ASSERT_NE(l.store, nullptr);
  ASSERT_TRUE(email_list_accounts(l.paths, l.state));  // creates the cache
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(mail_cache_path(l.root).c_str(), &db), SQLITE_OK);
    // The trigger is kept in the database file, so it also acts on the connection the commit uses.
    // It lets the commit get as far as writing the folders and then fails it with a text the test
    // can recognise.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON account_folders BEGIN "
                               "SELECT RAISE(ABORT, 'folders refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto a = imap_args();
  a.password = "pw";
  // Compared as a difference, because the store does not belong to this Local and may already hold
  // secrets from elsewhere.
  const std::size_t before = l.secrets();
  auto r = email_commit_mailbox(l.paths, l.state, a);
  ASSERT_FALSE(r);
  // SQLite passes on the trigger's own text, which shows the commit failed at the folder write and
  // not at an earlier check.
  EXPECT_EQ(r.error(), "folders refused");
  EXPECT_EQ(l.secrets(), before) << "the secret stored before the failed write was removed";
}

TEST(MailCommands, SetIntervalDueAndBookkeepingThroughTheProgram) {
  TempDir root;
  auto app = start_mail_app(root);
  // The values are well formed, which is enough here: a commit stores the account without logging
  // in to the host.
  auto body = Json{{"provider", "imap"}, {"address", "a@example.pt"}, {"host", "imap.example.pt"},
                   {"username", "a"}, {"password", "pw"}, {"folderIds", {"INBOX"}}, {"syncSince", nullptr}};
  const std::string id = ok_value(app->invoke("email_commit_mailbox", body)).value("id", "");

  for (const Json& bad : {Json(299), Json(0), Json(-1)})
    EXPECT_EQ(error_text(app->invoke("email_set_interval", {{"accountId", id}, {"seconds", bad}})),
              "interval must be at least 300 seconds");
  // The type counts, not just the value: 300.0 is refused although it equals a permitted 300.
  // These fail while the arguments are read, hence the different text from the range check above.
  for (const Json& bad : {Json(300.0), Json(300.5), Json("300")})
    EXPECT_TRUE(error_text(app->invoke("email_set_interval", {{"accountId", id}, {"seconds", bad}}))
                    .starts_with("invalid args `seconds` for command `email_set_interval`: "));
  EXPECT_EQ(ok_value(app->invoke("email_set_interval", {{"accountId", id}, {"seconds", kMax}})), Json(nullptr));
  // The largest 64-bit integer must come back exact. Carried as a double anywhere on the way it
  // would be rounded.
  EXPECT_EQ(ok_value(app->invoke("email_list_accounts"))[0]["intervalSecs"], Json(kMax));
  // Setting the interval of an unknown account changes nothing and is no error, while the due
  // check below does report it.
  EXPECT_EQ(ok_value(app->invoke("email_set_interval", {{"accountId", "nobody"}, {"seconds", 300}})), Json(nullptr));
  EXPECT_EQ(ok_value(app->invoke("email_sync_due", {{"accountId", id}})), Json(true)) << "never synchronised";
  EXPECT_EQ(error_text(app->invoke("email_sync_due", {{"accountId", "nobody"}})), "mailbox not found");

  // Marks.
  auto msg = [&](const std::string& m) { return Json{{"accountId", id}, {"providerMessageId", m}}; };
  EXPECT_EQ(ok_value(app->invoke("email_is_ingested", msg("9"))), Json(false));
  // Marking twice must succeed both times, so a caller may repeat the mark. No such message was
  // ever fetched: the marks go by id alone.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ok_value(app->invoke("email_mark_ingested", msg("9"))), Json(nullptr));
  EXPECT_EQ(ok_value(app->invoke("email_is_ingested", msg("9"))), Json(true));
  for (const char* m : {"9", "10", "100"}) ok_value(app->invoke("email_mark_classified", msg(m)));
  // The ids are sorted as text, not as numbers, so "100" comes before "9".
  EXPECT_EQ(ok_value(app->invoke("email_list_classified", {{"accountId", id}})), Json({"10", "100", "9"}));
  EXPECT_EQ(ok_value(app->invoke("email_is_ingested", msg("10"))), Json(false)) << "the marks are independent";

  // Classification results: replaced per content key, returned as text.
  auto put = [&](const std::string& key, const std::string& snap, const std::string& text) {
    return app->invoke("email_put_classification",
                       {{"accountId", id}, {"contentKey", key}, {"snapshotKey", snap}, {"resultJson", text}});
  };
  ok_value(put("k", "s1", R"({"a":1})"));
  // The same content key with another snapshot key replaces the first result. The text is stored
  // unparsed, so even invalid JSON comes back unchanged.
  ok_value(put("k", "s2", "not json"));
  EXPECT_EQ(ok_value(app->invoke("email_get_classification", {{"accountId", id}, {"contentKey", "k"}})),
            Json("not json"));
  EXPECT_EQ(ok_value(app->invoke("email_get_classification", {{"accountId", id}, {"contentKey", "other"}})),
            Json(nullptr));

  // Suggestions: replaced per message; a repeated case id fails on the key, and the message keeps its set.
  auto suggest = [&](const std::string& m, const Json& pairs) {
    return app->invoke("email_put_suggestions", {{"accountId", id}, {"providerMessageId", m}, {"suggestions", pairs}});
  };
  // Each suggestion is an array of case id and reason. Json::array is needed around them: in a
  // plain brace list, pairs that start with a string would turn into one object with the case ids
  // as keys.
  ok_value(suggest("m1", Json::array({Json{"c1", "same client"}, Json{"c2", "same case number"}})));
  ok_value(suggest("m2", Json::array({Json{"c9", "r"}})));
  // The object form with named keys is refused while the arguments are read, so m2 keeps the
  // suggestion it was given above.
  EXPECT_TRUE(error_text(suggest("m2", Json::array({Json{{"caseId", "c"}, {"reason", "r"}}})))
                  .starts_with("invalid args `suggestions` for command `email_put_suggestions`: "));
  // The second "c3" breaks SQLite's unique key after the replacement has begun. The whole change
  // must be undone: the list below still shows c1 and c2 for m1, and no c3.
  EXPECT_NE(error_text(suggest("m1", Json::array({Json{"c3", "a"}, Json{"c3", "b"}}))).find("UNIQUE"),
            std::string::npos);
  auto listed = ok_value(app->invoke("email_list_suggestions", {{"accountId", id}}));
  std::vector<std::string> rows;
  for (const auto& r : listed) rows.push_back(r.dump());
  // Sorted as text, so the check does not depend on the order in which the rows are returned.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{R"({"providerMessageId":"m1","caseId":"c1","reason":"same client"})",
                                            R"({"providerMessageId":"m1","caseId":"c2","reason":"same case number"})",
                                            R"({"providerMessageId":"m2","caseId":"c9","reason":"r"})"}));
  EXPECT_EQ(ok_value(app->invoke("email_list_suggestions", {{"accountId", "other"}})), Json::array());

  // Disconnect removes all of it.
  EXPECT_EQ(ok_value(app->invoke("email_disconnect", {{"accountId", id}})), Json(nullptr));
  // Counted in the database itself, since an empty reply from a command could also come from rows
  // that are merely left out.
  for (const char* table : {"accounts", "account_folders", "ingested", "classified", "classifications", "suggestions"})
    EXPECT_EQ(count_rows(root, table, id), 0) << table;
  EXPECT_EQ(error_text(app->invoke("email_mailbox_settings", {{"accountId", id}})), "mailbox not found");
  // The stored secret is gone as well as the rows: this command now fails on the secret, where the
  // settings fail on the account.
  EXPECT_EQ(error_text(app->invoke("email_test_mailbox", {{"accountId", id}})), "mailbox secret is missing");
  EXPECT_EQ(ok_value(app->invoke("email_list_classified", {{"accountId", id}})), Json::array());
}

}  // namespace

}  // namespace commands_local_test
