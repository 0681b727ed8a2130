// The one road to the mail cache: opened on first use in the application data folder, kept,
// retried after a failed opening, and refused for good once a holder failed inside.
#include "email/commands/commands.hpp"
#include "email/imap/fetch.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace cache_access_test {

using namespace quorvane;

namespace {
using namespace quorvane::email;
using namespace quorvane::email::commands;
using testsupport::TempDir;

// Each test builds its own fixture, so each has its own folder, cache file and EmailState, and a
// poisoned or half-filled cache can't reach the next test. The members are destroyed in reverse
// order, so state, with the connection it holds, goes before dir.
class CacheAccessTest : public ::testing::Test {
 protected:
  // The resolver is built before this runs, which works because the data folder is looked up when
  // the cache is opened, not when paths is constructed. A test can therefore still change the
  // environment before its first call.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (dir.path() / "share").c_str(), 1);
    // The folder name must match the id given to paths below, or the checks on the file would look
    // in the wrong place.
    cache_file = dir.path() / "share" / "tech.tessary.quorvane" / "email.sqlite";
  }
  TempDir dir;
  shell::PathResolver paths{"tech.tessary.quorvane"};
  EmailState state;
  std::filesystem::path cache_file;
};

TEST_F(CacheAccessTest, OpensOnFirstUseAndKeepsTheConnection) {
  // Building the resolver and the state creates nothing on disk; the missing folder is made by the
  // first call.
  EXPECT_FALSE(std::filesystem::exists(cache_file.parent_path()));
  auto first = with_email_cache(paths, state, [](MailCache& db) { return list_account_rows(db); });
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->empty());
  EXPECT_TRUE(std::filesystem::exists(cache_file));
  // The raw address is kept to compare connections later. The lock is held by a temporary that
  // ends with this statement, so the next with_email_cache can take it.
  MailCache* opened = state.cache.lock().value()->get();
  ASSERT_NE(opened, nullptr);
  ASSERT_TRUE(with_email_cache(paths, state, [](MailCache& db) {
    return insert_account(db, "id-1", "imap", "a@example.pt", std::nullopt);
  }));
  // An operation's own error comes back unchanged and keeps the connection.
  auto dup = with_email_cache(paths, state, [](MailCache& db) {
    return insert_account(db, "id-1", "imap", "a@example.pt", std::nullopt);
  });
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: accounts.id");
  // The same address shows that the failed insert neither closed nor reopened the cache.
  EXPECT_EQ(state.cache.lock().value()->get(), opened);

  auto found = find_account_row(paths, state, "id-1");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->address, "a@example.pt");
  // Ids match exactly: the empty id, one that differs from id-1 only in case, and an absent one
  // all end in the same error.
  for (auto id : {"", "ID-1", "missing"}) {
    auto none = find_account_row(paths, state, id);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "mailbox not found");
  }
}

TEST_F(CacheAccessTest, AFailedOpeningIsRetriedByTheNextCall) {
  std::filesystem::create_directories(cache_file);  // a folder where the file belongs
  auto failed = with_email_cache(paths, state, [](MailCache& db) { return list_account_rows(db); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "unable to open database file: " + cache_file.string());
  // A failed opening leaves the slot empty but the lock usable, unlike a failure inside an
  // operation, so the next call can try again.
  EXPECT_EQ(state.cache.lock().value()->get(), nullptr);
  std::filesystem::remove(cache_file);
  auto opened = with_email_cache(paths, state, [](MailCache& db) { return list_account_rows(db); });
  ASSERT_TRUE(opened) << opened.error();
}

TEST_F(CacheAccessTest, UnknownDataFolderIsReported) {
  ::unsetenv("XDG_DATA_HOME");
  // The value is copied into saved before unsetenv, since the pointer from getenv may not outlive
  // a change to the environment.
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  ::unsetenv("HOME");
  auto r = with_email_cache(paths, state, [](MailCache& db) { return list_account_rows(db); });
  // HOME is put back before the assertions, because a failing ASSERT leaves the test at once and
  // later tests in this process would run without it. XDG_DATA_HOME needs no such step here, as
  // SetUp sets it again.
  if (!saved.empty()) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown path");
}

TEST_F(CacheAccessTest, AnOperationThatFailsInsidePoisonsTheCacheForGood) {
  ASSERT_TRUE(with_email_cache(paths, state, [](MailCache& db) { return list_account_rows(db); }));
  // The return type is spelled out because a body that only throws would be deduced as void. The
  // exception doesn't reach the test: it comes back as an error result and marks the lock as
  // poisoned.
  auto broken = with_email_cache(paths, state, [](MailCache&) -> CacheResult<void> {
    throw std::runtime_error("unexpected");
  });
  ASSERT_FALSE(broken);
  // Two rounds show that being refused once doesn't clear the poison.
  for (int i = 0; i < 2; ++i) {
    auto after = with_email_cache(paths, state, [](MailCache& db) { return list_account_rows(db); });
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "poisoned lock: another task failed inside");
  }
  auto rows = find_account_row(paths, state, "x");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "poisoned lock: another task failed inside");
}

TEST_F(CacheAccessTest, ImapBatchWritesMessagesBeforeFolderStates) {
  ASSERT_TRUE(with_email_cache(paths, state, [](MailCache& db) -> CacheResult<void> {
    char* err = nullptr;
    // The trigger makes one chosen message fail inside the store step, with a text the test can
    // recognise in the returned error.
    const int rc = sqlite3_exec(db.handle(),
                                "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.provider_message_id = 'bad' "
                                "BEGIN SELECT RAISE(ABORT, 'refused by test'); END",
                                nullptr, nullptr, &err);
    // sqlite3_free accepts null, so this is right whether or not exec set a message.
    sqlite3_free(err);
    if (rc != SQLITE_OK) return std::unexpected(CacheError{"trigger", rc});
    return {};
  }));
  auto fetched = [](std::string id) {
    FetchedMessage m;
    m.provider_message_id = id;
    m.folder = "INBOX";
    m.parsed.sender = "s@example.pt";
    m.parsed.subject = id;
    m.parsed.attachments = {ParsedAttachment{"a.txt", "text/plain", std::nullopt, std::nullopt, "h", "x"}};
    m.raw = "raw";
    return m;
  };
  const std::vector<std::pair<std::string, FolderState>> states = {{"INBOX", FolderState{1, 3, 0, std::nullopt}}};
  // Messages 1 and 2 are accepted before bad is refused, so the zero total below proves a rollback
  // and not merely an early stop. The folder states must vanish with them, or the next run would
  // take the folder as already read.
  auto failed = store_imap_batch(paths, state, "acc", {}, {fetched("1"), fetched("2"), fetched("bad"), fetched("4")}, states);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "refused by test");
  auto page = with_email_cache(paths, state, [](MailCache& db) {
    return list_message_page(db, "acc", std::nullopt, std::nullopt, std::nullopt);
  });
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 0) << "a batch is one transaction: all of it or nothing";
  EXPECT_TRUE(load_imap_folder_states(paths, state, "acc").value().empty());

  ASSERT_TRUE(store_imap_batch(paths, state, "acc", {}, {fetched("1"), fetched("3")}, states));
  EXPECT_EQ(load_imap_folder_states(paths, state, "acc").value(), states);
  ASSERT_TRUE(store_graph_batch(paths, state, "acc", {}, {{"INBOX", "next"}}));
  EXPECT_EQ(load_folder_cursors(paths, state, "acc").value(), (std::vector<FolderCursor>{{"INBOX", "next"}}));
  // The cursor shares the folder's row with the IMAP state: storing next fills the last field and
  // leaves 1, 3, 0 as they were.
  EXPECT_EQ(load_imap_folder_states(paths, state, "acc").value().at(0).second, (FolderState{1, 3, 0, "next"}));
}

// A batch that stops part-way (a failed statement: the batch is one transaction, so nothing
// of it stays) and is written again by the next run loses and doubles nothing, moves included.
TEST_F(CacheAccessTest, ABatchOfMovesStoppedPartWayIsWholeAfterTheNextRun) {
  // Folder, validity and uid make the provider id, while the other content depends on mid alone.
  // Calling this with the same mid and another folder therefore gives the same mail after a move.
  auto message = [](const std::string& folder, std::int64_t validity, std::uint32_t uid, const std::string& mid) {
    FetchedMessage m;
    m.provider_message_id = ImapMessageId{folder, validity, uid}.to_string();
    m.folder = folder;
    m.parsed.sender = "s@example.pt";
    m.parsed.subject = mid;
    m.parsed.message_id = "<" + mid + "@example.pt>";
    m.raw = "raw " + mid;
    return m;
  };
  auto listed = [&] {
    std::map<std::string, std::string> folder_of;
    auto page = with_email_cache(paths, state, [](MailCache& db) {
      return list_message_page(db, "acc", std::nullopt, std::nullopt, std::nullopt);
    });
    EXPECT_TRUE(page);
    for (const auto& m : page->messages) {
      // Checked before the assignment, which would otherwise overwrite the first entry and hide a
      // double.
      EXPECT_FALSE(folder_of.count(m.subject)) << m.subject << " listed twice";
      folder_of[m.subject] = m.folder;
    }
    return folder_of;
  };
  // Counts the table itself, so a leftover row shows even if the page listing leaves it out. A
  // failed call gives -1, which no expected count equals.
  auto rows = [&] {
    return with_email_cache(paths, state, [](MailCache& db) -> CacheResult<std::int64_t> {
             sqlite3_stmt* st = nullptr;
             sqlite3_prepare_v2(db.handle(), "SELECT COUNT(*) FROM messages", -1, &st, nullptr);
             sqlite3_step(st);
             const std::int64_t n = sqlite3_column_int64(st, 0);
             sqlite3_finalize(st);
             return n;
           })
        .value_or(-1);
  };
  // ASSERT_TRUE needs a function returning void, which this lambda is; a failure leaves only the
  // lambda, and the test goes on.
  auto exec = [&](const char* sql) {
    ASSERT_TRUE(with_email_cache(paths, state, [&](MailCache& db) -> CacheResult<void> {
      if (sqlite3_exec(db.handle(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(CacheError{sqlite3_errmsg(db.handle()), 1});
      return {};
    }));
  };
  ASSERT_TRUE(store_imap_batch(paths, state, "acc", {},
                               {message("INBOX", 1, 1, "m1"), message("INBOX", 1, 2, "m2"), message("INBOX", 1, 3, "m3")},
                               {}));
  ASSERT_EQ(listed().size(), 3u);

  // m1 and m2 moved to Archive on the server; the batch stops at the second move.
  const std::vector<FolderPresence> now = {FolderPresence{"INBOX", 1, {3}}, FolderPresence{"Archive", 5, {1, 2}}};
  const std::vector<FetchedMessage> moved = {message("Archive", 5, 1, "m1"), message("Archive", 5, 2, "m2")};
  // The trigger is on UPDATE because a move rewrites the existing row instead of inserting one.
  // The move of m1 gets UID=1 and passes; that of m2 gets UID=2 and aborts, with one move already
  // made in the transaction.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.provider_message_id = 'Archive;UIDVALIDITY=5/;UID=2' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto stopped = store_imap_batch(paths, state, "acc", now, moved, {});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "refused by test");
  // The batch is one transaction: nothing of it stays, and the cache is as it was.
  EXPECT_EQ(rows(), 3) << "nothing lost";
  EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"m1", "INBOX"}, {"m2", "INBOX"}, {"m3", "INBOX"}}));

  exec("DROP TRIGGER refuse");
  // The very same arguments are given again, as a repeated run would. Three rows afterwards mean
  // both moves reused their old rows.
  ASSERT_TRUE(store_imap_batch(paths, state, "acc", now, moved, {}));
  EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"m1", "Archive"}, {"m2", "Archive"}, {"m3", "INBOX"}}));
  EXPECT_EQ(rows(), 3);
}

// A run with nothing new commits nothing for its folders: a state or cursor the folder
// row already holds is not written again, while a changed one, or a folder without a row,
// is.
TEST_F(CacheAccessTest, FolderStatesThatDidNotChangeAreNotWrittenAgain) {
  // Static, because the hook is a plain C function pointer and its lambda can't capture a local
  // variable.
  static int commits = 0;
  ASSERT_TRUE(with_email_cache(paths, state, [](MailCache& db) -> CacheResult<void> {
    // The hook belongs to this one connection and keeps counting because the state holds that
    // connection open between calls. Returning 0 lets the commit go on; any other value would turn
    // it into a rollback.
    sqlite3_commit_hook(db.handle(), [](void*) { ++commits; return 0; }, nullptr);
    return {};
  }));
  const std::vector<std::pair<std::string, FolderState>> states = {{"INBOX", FolderState{1, 3, 0, std::nullopt}},
                                                                   {"Sent", FolderState{}}};
  struct Step {
    std::vector<std::pair<std::string, FolderState>> imap;
    std::vector<FolderCursor> graph;
    int commits;
  };
  // The steps build on each other's rows, so their order matters. An empty cursor counts as none,
  // so clearing it on INBOX and Sent writes nothing, yet Drafts with an empty cursor still needs
  // its row. Step 4 thus commits twice, once for each folder, where the IMAP batch of step 0
  // commits once for both.
  const std::vector<Step> steps = {
      {states, {}, 1},  // new rows, the default state included, in the batch's one commit
      {states, {}, 0},  // the same again
      {{{"INBOX", FolderState{1, 4, 0, std::nullopt}}}, {}, 1},  // one changed
      {{}, {{"INBOX", ""}, {"Sent", ""}}, 0},                    // clearing cursors that are not there
      {{}, {{"INBOX", "d1"}, {"Drafts", ""}}, 2},                // a new cursor, a new folder row
      {{}, {{"INBOX", "d1"}, {"Drafts", ""}}, 0},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    commits = 0;
    if (!steps[i].graph.empty()) {
      ASSERT_TRUE(store_graph_batch(paths, state, "acc", {}, steps[i].graph));
    } else {
      ASSERT_TRUE(store_imap_batch(paths, state, "acc", {}, {}, steps[i].imap));
    }
    EXPECT_EQ(commits, steps[i].commits) << "step " << i;
  }
  // The folders come back sorted by name, not in the order stored. INBOX joins the 4 from step 2
  // with the d1 from step 4, so neither kind of batch overwrote the other's fields.
  EXPECT_EQ(load_imap_folder_states(paths, state, "acc").value(),
            (std::vector<std::pair<std::string, FolderState>>{{"Drafts", FolderState{}},
                                                              {"INBOX", FolderState{1, 4, 0, "d1"}},
                                                              {"Sent", FolderState{}}}));
}

TEST_F(CacheAccessTest, SyncOutcomeKeepsTheLastSuccessfulTime) {
  ASSERT_TRUE(with_email_cache(paths, state, [](MailCache& db) {
    return insert_account(db, "acc", "graph", "g@example.pt", "2024-01-01");
  }));
  ASSERT_TRUE(record_sync_success(paths, state, "acc"));
  const auto first = find_account_row(paths, state, "acc").value();
  ASSERT_TRUE(first.last_sync_at);
  ASSERT_TRUE(record_sync_failure(paths, state, "acc"));
  auto failed = find_account_row(paths, state, "acc").value();
  EXPECT_EQ(failed.status, "needs_reauth");
  // A failure changes the status only; the time of the last success stays for display.
  EXPECT_EQ(failed.last_sync_at, first.last_sync_at);
  ASSERT_TRUE(record_sync_success(paths, state, "acc"));
  EXPECT_EQ(find_account_row(paths, state, "acc").value().status, "ok");
  // An outcome for an unknown account is not an error, so a sync that ends after its account is
  // gone still reports success here.
  ASSERT_TRUE(record_sync_failure(paths, state, "not-an-account"));
  // failed is a copy read before the second success, so it still says needs_reauth though the row
  // is ok by now. The text is compared whole, so key order counts too, and lastSyncAt must be a
  // bare number.
  EXPECT_EQ(serialize_account_view(failed).dump(),
            R"({"id":"acc","provider":"graph","address":"g@example.pt","intervalSecs":300,"lastSyncAt":)" +
                std::to_string(*first.last_sync_at) + R"(,"status":"needs_reauth","running":false})");
}

}  // namespace

}  // namespace cache_access_test
