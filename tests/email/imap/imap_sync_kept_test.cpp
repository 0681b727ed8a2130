// What an IMAP run keeps as it goes, as a user meets it with a real Dovecot (and a proxy of
// the test that reads the IMAP between them): an end at any point loses at most the batch in
// hand; a dropped line blames no message; the same messages under a new UIDVALIDITY keep
// their own bodies; held-back messages due at once all come back in one run; a server that
// reads "*" strictly or says nothing of what left still leaves the cache as the folder is.
#include "email/sync.hpp"
#include "support/dovecot.hpp"
#include "support/eventually.hpp"
#include "support/mail_bridge.hpp"
#include "support/mail_proxy.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <algorithm>
#include <map>
#include <random>

namespace imap_sync_kept_test {

using namespace quorvane;

namespace {
using namespace testsupport;

constexpr std::time_t kMar2024 = 1710061200;

Json commit_body(const Dovecot& d, const std::string& host, const Json& folder_ids) {
  return Json{{"provider", "imap"}, {"address", d.user()}, {"host", host}, {"username", d.user()},
              {"password", d.password()}, {"folderIds", folder_ids}};
}

std::string subject(const std::string& box, int i) { return box + "-" + std::to_string(i); }
std::vector<std::string> messages(const std::string& box, int from, int to, std::size_t body_bytes = 0) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) {
    std::string body;
    while (body.size() < body_bytes) body += std::string(76, static_cast<char>('a' + i % 26)) + "\r\n";
    out.push_back(test_message(subject(box, i), body_bytes ? body : "Hello.\r\n"));
  }
  return out;
}

// How often each subject is listed.
std::map<std::string, int> listed(BridgeProcess& app, const std::string& id) {
  auto page = ok_value(app.invoke("email_list_messages", {{"accountId", id}}));
  std::map<std::string, int> times;
  for (const auto& m : page["messages"]) ++times[m.value("subject", "")];
  return times;
}

void sync(BridgeProcess& app, const std::string& id) {
  EXPECT_EQ(ok_value(app.invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(120))), Json(nullptr));
}

constexpr int kSyncTag = 6301;
void start_sync(BridgeProcess& app, const std::string& id) {
  app.send(Json{{"type", "invoke"}, {"id", kSyncTag}, {"cmd", "email_sync"}, {"body", {{"accountId", id}}}});
}
bool answered(BridgeProcess& app) {
  for (const auto& line : app.lines())
    if (line.value("type", "") == "reply" && line.value("id", -1) == kSyncTag) return true;
  return false;
}

// Messages listed in the cache, read while the program may be writing it.
std::int64_t cached(const TempDir& root) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(mail_cache_path(root).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10'000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages WHERE vanished = 0", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

void exec_sql(const TempDir& root, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(mail_cache_path(root).c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10'000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// The program's credentials in a folder of the test, so that a program started again on
// the same cache still signs in.
std::map<std::string, std::string> kept_credentials(const TempDir& secrets) {
  return {{"QUORVANE_TEST_CREDENTIALS", "dir:" + secrets.path().string()}};
}

void kill_hard(std::unique_ptr<BridgeProcess>& app) {
  ::kill(app->pid(), SIGKILL);
  ASSERT_TRUE(app->wait_exit());
  app.reset();
}

// ---- a run keeps what it fetched as it goes ----

TEST(MailSyncBatches, AnEndMidRunKeepsWhatCameAndTheNextRunFetchesOnlyTheRest) {
  struct Case {
    const char* name;
    bool kill;  // kill -9; otherwise the program's input is closed (an orderly end)
  };
  for (const Case& c : {Case{"killed", true}, Case{"input closed", false}}) {
    SCOPED_TRACE(c.name);
    Dovecot d;
    d.append_all("INBOX", messages("in", 1, 40, 20'000), kMar2024);
    ImapProxy proxy(d.port(), {});
    TempDir root, secrets;
    auto app = start_mail_app(root, kept_credentials(secrets));
    const std::string id = ok_value(app->invoke("email_commit_mailbox", commit_body(d, proxy.host(), {"INBOX"}))).value("id", "");
    // The server stops partway into the 26th body and says nothing more.
    proxy.hold_after_bodies(25, 7'000);
    start_sync(*app, id);
    // Two full batches, then the rest of what came once the server has kept the run
    // waiting for a few seconds.
    ASSERT_TRUE(eventually([&] { return cached(root) == 25; })) << cached(root) << " stored while the run waits";
    if (c.kill) {
      kill_hard(app);
    } else {
      app->close_stdin();
      // The program waits a while for the call it was answering (30 s), then ends.
      ASSERT_TRUE(app->wait_exit(std::chrono::seconds(90)));
      app.reset();
    }
    EXPECT_EQ(cached(root), 25);
    EXPECT_EQ(query_text(root, "PRAGMA integrity_check"), "ok");

    proxy.hold_after_bodies(SIZE_MAX, 0);
    app = start_mail_app(root, kept_credentials(secrets));
    sync(*app, id);
    const auto all = listed(*app, id);
    EXPECT_EQ(all.size(), 40u);
    for (const auto& [s, n] : all) EXPECT_EQ(n, 1) << s;
    for (const auto& [m, n] : proxy.bodies_passed()) EXPECT_EQ(n, 1) << m << " fetched again";
    EXPECT_EQ(proxy.bodies_passed().size(), 40u);
  }
}

TEST(MailSyncBatches, KilledAtRandomPointsOfAFirstSyncEveryMessageArrivesOnceAndFewAreFetchedTwice) {
  Dovecot d;
  d.create_mailbox("Work");
  d.append_all("INBOX", messages("in", 1, 80, 12'000), kMar2024);
  d.append_all("Work", messages("work", 1, 40, 12'000), kMar2024);
  ImapProxy proxy(d.port(), {});
  TempDir root, secrets;
  std::string id;
  std::mt19937 rng(63);
  int kills = 0;
  for (int round = 0; round < 8; ++round) {
    const std::size_t bodies = std::uniform_int_distribution<std::size_t>(0, 38)(rng);
    const std::size_t partial = std::uniform_int_distribution<std::size_t>(0, 13'000)(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(bodies) + " bodies, " +
                 std::to_string(partial) + " bytes");
    proxy.hold_after_bodies(bodies, partial);
    auto app = start_mail_app(root, kept_credentials(secrets));
    if (id.empty())
      id = ok_value(app->invoke("email_commit_mailbox", commit_body(d, proxy.host(), {"INBOX", "Work"}))).value("id", "");
    const std::size_t held = proxy.held();
    start_sync(*app, id);
    // Held back at that point (then killed once it has read all that came), or done first.
    ASSERT_TRUE(eventually([&] { return proxy.held() > held || answered(*app); }, std::chrono::seconds(120)));
    if (proxy.held() > held) {
      ASSERT_TRUE(proxy.wait_taken());
      kill_hard(app);
      ++kills;
    }
  }
  ASSERT_GT(kills, 4);
  proxy.hold_after_bodies(SIZE_MAX, 0);
  auto app = start_mail_app(root, kept_credentials(secrets));
  for (int run = 0; run < 5 && listed(*app, id).size() < 120; ++run) sync(*app, id);
  const auto all = listed(*app, id);
  EXPECT_EQ(all.size(), 120u);
  for (const auto& [s, n] : all) EXPECT_EQ(n, 1) << s;
  EXPECT_EQ(query_text(root, "PRAGMA integrity_check"), "ok");
  int again = 0;
  for (const auto& [m, n] : proxy.bodies_passed()) again += n - 1;
  EXPECT_EQ(proxy.bodies_passed().size(), 120u);
  // Each kill loses at most the batch in hand.
  EXPECT_LE(again, kills * static_cast<int>(email::kImapBatchMessages)) << kills << " kills";
}

// ---- a dropped line is the line's fault ----

TEST(MailSyncFaults, AMessageInFlightWhenTheLineDropsIsFetchedByTheNextRun) {
  Dovecot d;
  d.append_all("INBOX", messages("in", 1, 3, 300'000), kMar2024);
  MailProxy proxy(d.port());
  TempDir root;
  auto app = start_mail_app(root);  // the product's own retry waits
  const std::string id = ok_value(app->invoke("email_commit_mailbox", commit_body(d, proxy.host(), {"INBOX"}))).value("id", "");
  // Newest first: the line drops inside the second message of the first run, then inside
  // the same message again (the first of the second run).
  for (std::size_t cut : {450'000u, 150'000u}) {
    proxy.cut_server(cut);
    EXPECT_EQ(error_text(app->invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(120))), "connection lost");
  }
  EXPECT_EQ(listed(*app, id).size(), 1u);
  proxy.cut_server(SIZE_MAX);
  sync(*app, id);
  EXPECT_EQ(listed(*app, id).size(), 3u) << "the message the line dropped in is not held back";
  EXPECT_EQ(query_text(root, "SELECT COUNT(*) FROM imap_unfetchable"), "0");
  for (const auto& e : sync_events(*app)) EXPECT_NE(e.value("kind", ""), "warning") << e.dump();
}

// ---- a new UIDVALIDITY ----

std::string without_id(const std::string& subject, const std::string& body) {
  return "From: Sender <sender@example.test>\r\nTo: lawyer@example.test\r\nSubject: " + subject +
         "\r\nDate: Tue, 03 Dec 2024 14:05:09 -0300\r\n\r\n" + body;
}

// The cache's raw bytes of every message listed in the folder under its current
// UIDVALIDITY, by UID.
std::map<std::uint32_t, std::string> cached_raws(const TempDir& root, Dovecot& d, const std::string& box,
                                                 std::uint32_t most) {
  const std::string prefix = box + ";UIDVALIDITY=" + std::to_string(d.uid_validity(box)) + "/;UID=";
  std::map<std::uint32_t, std::string> out;
  for (std::uint32_t uid = 1; uid <= most; ++uid) {
    const std::string raw = query_text(root, "SELECT raw FROM messages WHERE vanished = 0 AND provider_message_id = '" +
                                                 prefix + std::to_string(uid) + "'");
    if (!raw.empty()) out[uid] = raw;
  }
  return out;
}

TEST(MailSyncFaults, AfterAUidValidityResetEachUidShowsItsOwnMessage) {
  // Two messages alike in Message-ID, size and header but not in body, beside others.
  const std::string twin_header = "From: a@example.test\r\nSubject: twin\r\nMessage-ID: <twin@example.test>\r\n\r\n";
  std::vector<std::string> twins = {twin_header + "first body\r\n", twin_header + "other body\r\n"};
  for (const auto& m : messages("in", 1, 3, 2'000)) twins.push_back(m);
  std::vector<std::string> no_ids;
  for (int i = 1; i <= 200; ++i) no_ids.push_back(without_id(subject("no-id", i), std::string(2'000, 'n') + "\r\n"));
  enum class Reset { Reindexed, MadeAgain, MadeAgainReversed };
  struct Case {
    const char* name;
    const std::vector<std::string>* raws;
    Reset reset;
    bool killed_before_bodies;  // the first run after the reset is killed when its first body comes
    std::size_t most_fetched;   // bodies fetched again after the reset
  };
  const std::string box = "Box";
  for (const Case& c : {Case{"twins, folder made again", &twins, Reset::MadeAgain, false, 2},
                        Case{"twins, made again in reverse", &twins, Reset::MadeAgainReversed, false, 2},
                        Case{"twins, killed before the bodies", &twins, Reset::MadeAgainReversed, true, 2},
                        Case{"200 without a Message-ID, reindexed", &no_ids, Reset::Reindexed, false, 0}}) {
    SCOPED_TRACE(c.name);
    Dovecot d;
    d.create_mailbox(box);
    d.append_all(box, *c.raws, kMar2024);
    ImapProxy proxy(d.port(), {});
    TempDir root, secrets;
    auto app = start_mail_app(root, kept_credentials(secrets));
    const std::string id = ok_value(app->invoke("email_commit_mailbox", commit_body(d, proxy.host(), {box}))).value("id", "");
    const auto total = static_cast<std::int64_t>(c.raws->size());
    for (int run = 0; run < 8 && cached(root) < total; ++run) sync(*app, id);
    ASSERT_EQ(cached(root), total);
    const std::uint32_t before = d.uid_validity(box);
    // Dovecot takes a new UIDVALIDITY from the clock's seconds.
    ASSERT_TRUE(eventually([&] { return std::time(nullptr) > static_cast<std::time_t>(before); }));
    if (c.reset == Reset::Reindexed) {
      // Without its index and UID list the server numbers the folder anew.
      for (const auto& entry : std::filesystem::directory_iterator(d.maildir() / box))
        if (entry.path().filename().string().starts_with("dovecot")) std::filesystem::remove_all(entry.path());
    } else {
      d.delete_mailbox(box);
      d.create_mailbox(box);
      std::vector<std::string> again = *c.raws;
      if (c.reset == Reset::MadeAgainReversed) std::reverse(again.begin(), again.end());
      d.append_all(box, again, kMar2024);
    }
    ASSERT_NE(d.uid_validity(box), before);
    const auto passed = [&] {
      std::size_t n = 0;
      for (const auto& [m, times] : proxy.bodies_passed()) n += static_cast<std::size_t>(times);
      return n;
    };
    const std::size_t fetched_before = passed();

    if (c.killed_before_bodies) {
      proxy.hold_after_bodies(0, 0);
      const std::size_t held = proxy.held();
      start_sync(*app, id);
      ASSERT_TRUE(eventually([&] { return proxy.held() > held; }));
      kill_hard(app);
      proxy.hold_after_bodies(SIZE_MAX, 0);
      app = start_mail_app(root, kept_credentials(secrets));
      const auto shown = listed(*app, id);
      EXPECT_EQ(shown.size(), c.raws->size() - 1) << "each message stays listed until the new listing replaces it";
      EXPECT_EQ(shown.count("twin") ? shown.at("twin") : 0, 2);
    }
    sync(*app, id);
    const auto server = d.raws(box);
    ASSERT_EQ(server.size(), c.raws->size());
    const auto most = static_cast<std::uint32_t>(server.rbegin()->first);
    EXPECT_EQ(cached_raws(root, d, box, most), server) << "each UID shows its own message";
    EXPECT_EQ(cached(root), total);
    EXPECT_LE(passed() - fetched_before, c.most_fetched);

    // A message expunged on the server leaves the cache, and only that one.
    d.doveadm({"expunge", "mailbox", box, "uid", std::to_string(server.begin()->first)});
    sync(*app, id);
    const auto left = d.raws(box);
    EXPECT_EQ(cached_raws(root, d, box, most), left);
    EXPECT_EQ(cached(root), total - 1);
  }
}

// ---- held-back messages due at once ----

TEST(MailSyncFaults, HeldBackMessagesDueAtOnceAllComeBackInOneRunAndRowsOfAGoneUidValidityAreDropped) {
  Dovecot d;
  d.append_all("INBOX", messages("in", 1, 250), kMar2024);
  TempDir root;
  auto app = start_mail_app(root);
  const std::string id = ok_value(app->invoke("email_commit_mailbox", commit_body(d, d.host(), {"INBOX"}))).value("id", "");
  const std::uint32_t validity = d.uid_validity("INBOX");
  // Every message was held back by earlier runs and is due now; beside them, rows of a
  // UIDVALIDITY the folder had before.
  std::string rows;
  for (std::uint32_t uid = 1; uid <= 250; ++uid)
    for (std::uint32_t v : {validity, validity - 1})
      rows += std::string(rows.empty() ? "" : ",") + "('" + id + "','INBOX'," + std::to_string(v) + "," + std::to_string(uid) +
              ",3,0,'no response: try later')";
  exec_sql(root, "INSERT INTO imap_unfetchable (account_id, path, uid_validity, uid, attempts, next_attempt_at, last_error) "
                 "VALUES " + rows);
  sync(*app, id);
  EXPECT_EQ(listed(*app, id).size(), 250u) << "all that are due, in one run";
  EXPECT_EQ(query_text(root, "SELECT COUNT(*) FROM imap_unfetchable"), "0");
}

// ---- servers that say less ----

TEST(MailServerChanges, WhatLeftAFolderLeavesTheCacheWhateverTheServerSaysOfIt) {
  enum class Change { ExpungeTop, MoveTop, ExpungeMiddle };
  struct Case {
    const char* name;
    ImapProxy::Options server;
    Change change;
    std::size_t inbox, work;  // listed in each folder afterwards
  };
  for (const Case& c : {Case{"'*' read strictly, the top 3 expunged", {.strict_star = true}, Change::ExpungeTop, 7, 0},
                        Case{"'*' read strictly, the top moved", {.strict_star = true}, Change::MoveTop, 9, 1},
                        Case{"no VANISHED said, two expunged in the middle", {.drop_vanished = true}, Change::ExpungeMiddle,
                             8, 0}}) {
    SCOPED_TRACE(c.name);
    Dovecot d;
    d.create_mailbox("Work");
    d.append_all("INBOX", messages("in", 1, 10), kMar2024);
    ImapProxy proxy(d.port(), c.server);
    TempDir root;
    auto app = start_mail_app(root);
    const std::string id =
        ok_value(app->invoke("email_commit_mailbox", commit_body(d, proxy.host(), {"INBOX", "Work"}))).value("id", "");
    sync(*app, id);
    sync(*app, id);
    ASSERT_EQ(listed(*app, id).size(), 10u);
    switch (c.change) {
      case Change::ExpungeTop: d.doveadm({"expunge", "mailbox", "INBOX", "uid", "8:10"}); break;
      case Change::MoveTop: d.doveadm({"move", "Work", "mailbox", "INBOX", "uid", "10"}); break;
      case Change::ExpungeMiddle: d.doveadm({"expunge", "mailbox", "INBOX", "uid", "4:5"}); break;
    }
    sync(*app, id);
    auto in = [&](const std::string& folder) {
      auto page = ok_value(app->invoke("email_list_messages", {{"accountId", id}, {"folder", folder}}));
      return page["messages"].size();
    };
    EXPECT_EQ(in("INBOX"), c.inbox);
    EXPECT_EQ(in("Work"), c.work);
    for (const auto& [s, n] : listed(*app, id)) EXPECT_EQ(n, 1) << s;
    // New mail after it is counted as the folder holds it.
    d.append("INBOX", test_message("in-new"), kMar2024);
    sync(*app, id);
    EXPECT_EQ(in("INBOX"), c.inbox + 1);
  }
}

}  // namespace

}  // namespace imap_sync_kept_test
