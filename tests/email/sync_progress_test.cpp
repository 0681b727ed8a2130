// How a folder's progress is kept between runs, as a user meets it with a real Dovecot:
// mail beyond one run's budget comes in later runs, each message once, whatever order it
// arrived in; a run of a folder that did not change reads nothing per message; a server
// that stalls or trickles mid-reply ends the run in bounded time, without another command;
// and other mail calls answer while a run works.
#include "support/dovecot.hpp"
#include "support/eventually.hpp"
#include "support/mail_bridge.hpp"
#include "support/mail_proxy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>

namespace sync_progress_test {

using namespace quorvane;

namespace {
using namespace testsupport;

constexpr std::time_t kMar2024 = 1710061200;
// Dovecot's capabilities less CONDSTORE and QRESYNC: a server that can only be compared.
const std::string kWithoutQresync =
    "imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT LITERAL+ UIDPLUS SPECIAL-USE\n";

Json commit_body(const std::string& user, const std::string& password, const std::string& host,
                 const Json& folder_ids, const Json& sync_since = nullptr) {
  Json body{{"provider", "imap"}, {"address", user}, {"host", host}, {"username", user},
            {"password", password}, {"folderIds", folder_ids}};
  if (!sync_since.is_null()) body["syncSince"] = sync_since;
  return body;
}

std::string subject(const std::string& box, int i) { return box + "-" + std::to_string(i); }
std::vector<std::string> messages(const std::string& box, int from, int to, std::size_t body_bytes = 0) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i)
    out.push_back(test_message(subject(box, i), body_bytes ? std::string(body_bytes, 'b') + "\r\n" : "Hello.\r\n"));
  return out;
}

// How often each Message-ID is listed (without its angle brackets).
std::map<std::string, int> listed(BridgeProcess& app, const std::string& id) {
  auto page = ok_value(app.invoke("email_list_messages", {{"accountId", id}}));
  std::map<std::string, int> times;
  for (const auto& m : page["messages"]) {
    std::string mid = m.value("messageId", "");
    std::erase(mid, '<');
    std::erase(mid, '>');
    ++times[mid];
  }
  return times;
}
std::string message_id(const std::string& box, int i) { return subject(box, i) + "@example.test"; }

void sync(BridgeProcess& app, const std::string& id) {
  EXPECT_EQ(ok_value(app.invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(120))), Json(nullptr));
}

TEST(MailSyncProgress, MailBeyondOneRunsBudgetIsAllListedOnceAfterEnoughRuns) {
  struct Case {
    const char* name;
    bool qresync;
    bool moved;  // the new mail is moved in from another folder (new UIDs) rather than delivered
    int arriving;
  };
  for (const Case& c : {Case{"41 new, QRESYNC", true, false, 41}, Case{"41 new, compared", false, false, 41},
                        Case{"100 moved in, QRESYNC", true, true, 100}, Case{"100 moved in, compared", false, true, 100}}) {
    SCOPED_TRACE(c.name);
    Dovecot d(Dovecot::Options{.extra_config = c.qresync ? "" : kWithoutQresync});
    d.create_mailbox("Other");
    d.append_all("INBOX", messages("in", 1, 120), kMar2024);
    if (c.moved) d.append_all("Other", messages("other", 1, c.arriving), kMar2024);
    TempDir root;
    auto app = start_mail_app(root);
    const std::string id =
        ok_value(app->invoke("email_commit_mailbox", commit_body(d.user(), d.password(), d.host(), {"INBOX", "Other"})))
            .value("id", "");
    const int before = 120 + (c.moved ? c.arriving : 0);
    int runs = 0;
    while (static_cast<int>(listed(*app, id).size()) < before && runs < 10) {
      sync(*app, id);
      ++runs;
    }
    ASSERT_EQ(static_cast<int>(listed(*app, id).size()), before);

    if (c.moved) d.doveadm({"move", "INBOX", "mailbox", "Other", "all"});
    else d.append_all("INBOX", messages("in", 121, 120 + c.arriving), kMar2024 + 60);
    const int total = 120 + c.arriving;
    // Each run takes at most 40, so this many runs bring everything; one more changes nothing.
    for (int i = 0; i < (c.arriving + 39) / 40 + 1; ++i) sync(*app, id);
    const auto after = listed(*app, id);
    EXPECT_EQ(static_cast<int>(after.size()), total);
    for (const auto& [mid, n] : after) EXPECT_EQ(n, 1) << mid;
    for (int i = 1; i <= c.arriving; ++i) {
      const std::string mid = message_id(c.moved ? "other" : "in", c.moved ? i : 120 + i);
      EXPECT_EQ(after.count(mid), 1u) << mid;
    }
    const std::string complete = query_text(root, "SELECT group_concat(backfill_uid) FROM folders WHERE account_id = '" +
                                                      id + "' AND path = 'INBOX'");
    EXPECT_EQ(complete, "0") << "the folder is complete once nothing is missing";
  }
}

TEST(MailSyncProgress, AnIdleRunReadsNothingPerMessageWhateverTheFolderHolds) {
  for (bool qresync : {true, false}) {
    SCOPED_TRACE(qresync ? "QRESYNC" : "compared");
    Dovecot d(Dovecot::Options{.extra_config = qresync ? "" : kWithoutQresync});
    d.create_mailbox("Small");
    d.create_mailbox("Big");
    d.append_all("Small", messages("small", 1, 20), kMar2024);
    // Most of the big folder lies before the sync start date: one run fetches what may be.
    d.append_all("Big", messages("old", 1, 1500), kMar2024 - 86400 * 30);
    d.append_all("Big", messages("big", 1, 20), kMar2024);
    MailProxy proxy(d.port());
    TempDir root;
    auto app = start_mail_app(root);
    std::map<std::string, std::string> ids;
    for (const char* box : {"Small", "Big"}) {
      Json body = commit_body(d.user(), d.password(), proxy.host(), {box}, "2024-03-01");
      body["address"] = std::string(box) + "@example.test";
      ids[box] = ok_value(app->invoke("email_commit_mailbox", body)).value("id", "");
      sync(*app, ids[box]);  // everything since the start date
      sync(*app, ids[box]);  // complete
    }
    std::map<std::string, std::uint64_t> idle;
    for (const char* box : {"Small", "Big"}) {
      const auto from = proxy.from_server();
      sync(*app, ids[box]);
      idle[box] = proxy.from_server() - from;
    }
    EXPECT_EQ(listed(*app, ids["Big"]).size(), 20u);
    // A listing of the big folder's 1,520 UIDs alone is over 7 KB; the two idle runs differ
    // by the folder names at most.
    const auto diff = idle["Big"] > idle["Small"] ? idle["Big"] - idle["Small"] : idle["Small"] - idle["Big"];
    EXPECT_LT(diff, 500u) << "small " << idle["Small"] << " bytes, big " << idle["Big"] << " bytes";
  }
}

// The product's silence limit and slow window, shortened for these tests only.
constexpr int kLimitMs = 15'000;

std::map<std::string, std::string> short_limits() {
  return {{"QUORVANE_TEST_IMAP_SILENCE_MS", std::to_string(kLimitMs)},
          {"QUORVANE_TEST_IMAP_SLOW_WINDOW_MS", std::to_string(kLimitMs)}};
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(MailSyncStalls, AServerThatStopsOrTricklesMidReplyEndsTheRunWithoutAnotherCommand) {
  struct Case {
    const char* name;
    std::size_t rate;                // bytes a second once held back; 0: nothing more
    std::chrono::milliseconds most;  // the run's answer comes within this
  };
  // A stall ends at the silence limit; a trickle at the end of the slow window it fell in,
  // or of the next one when the reply was fast until then.
  for (const Case& c : {Case{"stops", 0, std::chrono::milliseconds(kLimitMs + 10'000)},
                        Case{"trickles", 200, std::chrono::milliseconds(2 * kLimitMs + 10'000)}}) {
    SCOPED_TRACE(c.name);
    Dovecot d;
    d.create_mailbox("Later");
    d.append_all("INBOX", messages("in", 1, 40, 8000), kMar2024);
    d.append("Later", test_message("later-1"), kMar2024);
    MailProxy proxy(d.port());
    TempDir root;
    auto app = start_mail_app(root, short_limits());
    const std::string id =
        ok_value(app->invoke("email_commit_mailbox", commit_body(d.user(), d.password(), proxy.host(), {"INBOX", "Later"})))
            .value("id", "");
    // Well inside the FETCH of the forty messages (over 320 KB), past everything before it.
    proxy.hold_server(100'000, c.rate);
    const std::size_t logouts = count_of(d.log(), "Logged out");
    const auto began = std::chrono::steady_clock::now();
    const std::string error = error_text(app->invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(180)));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(error, "io: timed out waiting for the mail server");
    EXPECT_TRUE(proxy.wait_held(std::chrono::milliseconds(0))) << "the server was held back mid-reply";
    EXPECT_LT(took, c.most) << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
    // The connection was closed without another command: after the server was held back the
    // program sent at most TLS's closing alert (24 bytes in TLS 1.3, 31 in TLS 1.2), never a
    // LOGOUT (whose record alone is over 30 bytes).
    ASSERT_TRUE(proxy.wait_all_closed());
    EXPECT_LE(proxy.from_client_while_held(), 31u);
    EXPECT_EQ(count_of(d.log(), "Logged out"), logouts) << d.log();
    auto accounts = ok_value(app->invoke("email_list_accounts"));
    EXPECT_EQ(accounts.at(0).value("status", ""), "needs_reauth");
  }
}

TEST(MailSyncStalls, AFolderThatFailsKeepsWhatTheFoldersBeforeItBrought) {
  Dovecot d;
  d.create_mailbox("Work");
  MailProxy proxy(d.port());
  TempDir root;
  auto app = start_mail_app(root, short_limits());
  // The run visits the folders in the server's order: the first gets ten small messages,
  // the second twenty big ones, whose FETCH the server stops in.
  std::vector<std::string> order;
  for (const auto& f : ok_value(app->invoke("email_probe_imap", {{"address", d.user()}, {"host", d.host()},
                                                                 {"username", d.user()}, {"password", d.password()}})))
    if (f.value("id", "") == "INBOX" || f.value("id", "") == "Work") order.push_back(f.value("id", ""));
  ASSERT_EQ(order.size(), 2u);
  d.append_all(order[0], messages("first", 1, 10), kMar2024);
  d.append_all(order[1], messages("second", 1, 20, 8000), kMar2024);
  const std::string id =
      ok_value(app->invoke("email_commit_mailbox", commit_body(d.user(), d.password(), proxy.host(), {"INBOX", "Work"})))
          .value("id", "");
  proxy.hold_server(60'000, 0);  // inside the second folder's FETCH (160 KB), after the first's
  EXPECT_EQ(error_text(app->invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(180))),
            "io: timed out waiting for the mail server");
  const auto kept = listed(*app, id);
  EXPECT_GE(kept.size(), 10u) << "the first folder was finished before the stall";
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(kept.count(message_id("first", i)), 1u) << i;

  // The server answers again: the next run takes only what is still missing.
  proxy.hold_server(SIZE_MAX, 0);
  sync(*app, id);
  EXPECT_EQ(listed(*app, id).size(), 30u);
}

TEST(MailSyncConcurrency, OtherMailCallsAnswerWhileARunOfManyFoldersWorks) {
  Dovecot d;
  std::vector<std::string> boxes;
  for (int i = 0; i < 400; ++i) boxes.push_back("F" + std::to_string(i));
  d.create_mailboxes(boxes);
  // Fewer messages than one run takes, so that every folder is fetched and gets its row.
  for (int i = 0; i < 30; ++i) d.append(boxes[static_cast<std::size_t>(i)], test_message(subject("f", i)), kMar2024);
  TempDir root;
  auto app = start_mail_app(root);
  Json selection = Json::array();
  for (const auto& b : boxes) selection.push_back(b);
  const std::string id =
      ok_value(app->invoke("email_commit_mailbox", commit_body(d.user(), d.password(), d.host(), selection)))
          .value("id", "");
  constexpr int kSyncTag = 9101;
  app->send(Json{{"type", "invoke"}, {"id", kSyncTag}, {"cmd", "email_sync"}, {"body", {{"accountId", id}}}});
  ASSERT_TRUE(wait_sync_event(*app, id, "started"));
  // While the run is known to be under way (started, not answered), list the accounts; each
  // answer must come while the run still works, at least once.
  int answered_during = 0;
  auto answered = [&] {
    for (const auto& line : app->lines())
      if (line.value("type", "") == "reply" && line.value("id", -1) == kSyncTag) return true;
    return false;
  };
  while (!answered()) {
    auto accounts = app->invoke("email_list_accounts");
    ASSERT_EQ(ok_value(accounts).size(), 1u);
    if (!answered()) ++answered_during;
  }
  auto reply = app->wait_for([](const Json& j) { return j.value("type", "") == "reply" && j.value("id", -1) == kSyncTag; });
  ASSERT_TRUE(reply);
  EXPECT_EQ(ok_value(*reply), Json(nullptr));
  EXPECT_GT(answered_during, 0);
  EXPECT_EQ(count_rows(root, "folders", id), 400);
  EXPECT_EQ(listed(*app, id).size(), 30u);
}

// ---- faults of the server: every run keeps what arrived ----

// A held-back message is due again almost at once in these tests.
std::map<std::string, std::string> quick_retries() { return {{"QUORVANE_TEST_IMAP_RETRY_BASE_MS", "1"}}; }

// A body of about `bytes` bytes in lines of 78.
std::string lines_of(std::size_t bytes) {
  std::string body;
  while (body.size() < bytes) body += std::string(76, 'l') + "\r\n";
  return body;
}

std::vector<Json> warnings(BridgeProcess& app) {
  std::vector<Json> out;
  for (const auto& e : sync_events(app))
    if (e.value("kind", "") == "warning") out.push_back(e);
  return out;
}

TEST(MailSyncFaults, AServerThatDiesMidMessageEndsTheRunAtOnceAndTheNextRunBringsTheRest) {
  Dovecot d;
  // More than the sockets on the way can buffer (the proxy's fixed 256 KiB, the server's
  // send buffer: at most 4 MiB with Linux's default tcp_wmem), so that the server is still sending when it dies.
  std::vector<std::string> raws;
  for (int i = 1; i <= 6; ++i) raws.push_back(test_message(subject("big", i), lines_of(2'000'000)));
  d.append_all("INBOX", raws, kMar2024);
  MailProxy proxy(d.port());
  TempDir root;
  auto app = start_mail_app(root, quick_retries());  // the product's own silence limit (120 s)
  const std::string id =
      ok_value(app->invoke("email_commit_mailbox", commit_body(d.user(), d.password(), proxy.host(), {"INBOX"})))
          .value("id", "");
  proxy.hold_server(3'000'000, 0);  // inside the FETCH, past the first message
  constexpr int kSyncTag = 9201;
  app->send(Json{{"type", "invoke"}, {"id", kSyncTag}, {"cmd", "email_sync"}, {"body", {{"accountId", id}}}});
  ASSERT_TRUE(proxy.wait_held());
  d.kick();  // the server's process ends; the server closes the connection cleanly
  // Once it has: its last words (a BYE, inside a literal or after one) are all sent.
  ASSERT_TRUE(testsupport::eventually([&] { return d.log().find("Disconnected: Server shutting down") != std::string::npos; }))
      << d.log();
  proxy.release();  // what it sent before reaches the program, then the end
  const auto began = std::chrono::steady_clock::now();
  auto reply = app->wait_for([](const Json& j) { return j.value("type", "") == "reply" && j.value("id", -1) == kSyncTag; },
                             std::chrono::seconds(60));
  ASSERT_TRUE(reply) << "the run hangs after the server closed the connection";
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  // Where the BYE came inside a message's bytes, the connection was lost; where it came
  // right after them, the server is said to have ended the session.
  const std::string error = error_text(*reply);
  EXPECT_TRUE(error == "connection lost" || error == "connection lost: the server ended the session (Server shutting down.)")
      << error;
  const auto kept = listed(*app, id).size();
  EXPECT_GE(kept, 1u) << "the message that arrived whole before the end is kept";
  EXPECT_EQ(ok_value(app->invoke("email_list_accounts")).at(0).value("status", ""), "needs_reauth");

  proxy.hold_server(SIZE_MAX, 0);
  sync(*app, id);
  const auto all = listed(*app, id);
  EXPECT_EQ(all.size(), 6u);
  for (const auto& [mid, n] : all) EXPECT_EQ(n, 1) << mid;
}

TEST(MailSyncFaults, RunsCutAtAnyPointOrStoppedByOneUnreadableMessageEndWithEveryServableMessageOnce) {
  Dovecot d;
  d.create_mailbox("Work");
  d.append_all("INBOX", messages("in", 1, 63, 6000), kMar2024);
  d.append_all("Work", messages("work", 1, 10, 6000), kMar2024);
  // A message the server cannot read: its FETCH ends the session.
  const auto unreadable = d.message_file("INBOX", subject("in", 30));
  std::filesystem::permissions(unreadable, std::filesystem::perms::none);
  MailProxy proxy(d.port());
  TempDir root;
  auto app = start_mail_app(root, quick_retries());
  const std::string id =
      ok_value(app->invoke("email_commit_mailbox", commit_body(d.user(), d.password(), proxy.host(), {"INBOX", "Work"})))
          .value("id", "");
  // Cut points inside the FETCH replies (a body is about 6.3 KB, so 20 bodies about 130 KB),
  // mixed with runs the proxy leaves alone; bounded in count.
  const std::size_t cuts[] = {130'000, 40'000, SIZE_MAX, 90'000, 20'000, 150'000, SIZE_MAX, 60'000};
  std::vector<std::size_t> kept_after;
  for (std::size_t cut : cuts) {
    proxy.cut_server(cut);
    (void)app->invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(120));
    kept_after.push_back(listed(*app, id).size());
  }
  // Each run brings more, until all that can be served is there (72: all but the unreadable).
  for (std::size_t i = 0; i < kept_after.size(); ++i)
    EXPECT_TRUE(kept_after[i] == 72 || kept_after[i] > (i ? kept_after[i - 1] : 0u)) << "run " << i << ": " << kept_after[i];
  proxy.cut_server(SIZE_MAX);
  for (int i = 0; i < 4 && listed(*app, id).size() < 72; ++i)
    (void)app->invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(120));
  const auto all = listed(*app, id);
  EXPECT_EQ(all.size(), 72u) << "every message but the unreadable one";
  for (const auto& [mid, n] : all) EXPECT_EQ(n, 1) << mid;
  EXPECT_EQ(all.count(message_id("in", 30)), 0u);
  EXPECT_EQ(query_text(root, "PRAGMA integrity_check"), "ok");
  // The page was told which message is held back.
  bool told = false;
  for (const auto& w : warnings(*app)) told = told || w.value("providerMessageId", "").ends_with("/;UID=30");
  EXPECT_TRUE(told);
}

TEST(MailSyncFaults, AMessageThatFailedIsTriedAgainLaterAndArrivesOnceTheServerCanServeIt) {
  Dovecot d;
  d.append_all("INBOX", messages("in", 1, 5), kMar2024);
  const auto unreadable = d.message_file("INBOX", subject("in", 3));
  std::filesystem::permissions(unreadable, std::filesystem::perms::none);
  TempDir root;
  auto app = start_mail_app(root, quick_retries());
  const std::string id =
      ok_value(app->invoke("email_commit_mailbox", commit_body(d.user(), d.password(), d.host(), {"INBOX"})))
          .value("id", "");
  (void)app->invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(120));
  (void)app->invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(120));
  EXPECT_EQ(listed(*app, id).size(), 4u);
  EXPECT_EQ(query_text(root, "SELECT group_concat(uid || '/' || (attempts > 1)) FROM imap_unfetchable"), "3/1")
      << "held back after failing in both runs";

  // Dovecot has moved the file from new/ to cur/ meanwhile.
  std::filesystem::permissions(d.message_file("INBOX", subject("in", 3)),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  sync(*app, id);
  const auto all = listed(*app, id);
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(all.count(message_id("in", 3)), 1u);
  EXPECT_EQ(query_text(root, "SELECT COUNT(*) FROM imap_unfetchable"), "0");
}

TEST(MailSyncFaults, ASelectedFolderRenamedOnTheServerIsAWarningThePageReceives) {
  Dovecot d;
  d.create_mailbox("Old");
  d.append_all("Old", messages("old", 1, 3), kMar2024);
  TempDir root;
  auto app = start_mail_app(root);
  const std::string id =
      ok_value(app->invoke("email_commit_mailbox", commit_body(d.user(), d.password(), d.host(), {"INBOX", "Old"})))
          .value("id", "");
  sync(*app, id);
  EXPECT_TRUE(warnings(*app).empty()) << "no word while the folder is there";
  d.rename_mailbox("Old", "Old2");
  sync(*app, id);
  const auto told = warnings(*app);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].value("folder", ""), "Old");
  EXPECT_EQ(told[0].value("message", ""), "selected folder no longer exists on the server");
}

}  // namespace

namespace {
using namespace testsupport;

TEST(MailSyncFaults, AfterAUidValidityResetTheSameMessagesStayListedWithoutBeingFetchedAgain) {
  Dovecot d;
  d.append_all("INBOX", messages("in", 1, 60, 6000), kMar2024);
  MailProxy proxy(d.port());
  TempDir root;
  auto app = start_mail_app(root);
  const std::string id =
      ok_value(app->invoke("email_commit_mailbox", commit_body(d.user(), d.password(), proxy.host(), {"INBOX"})))
          .value("id", "");
  sync(*app, id);
  sync(*app, id);
  ASSERT_EQ(listed(*app, id).size(), 60u);
  const auto before = d.uid_validity("INBOX");
  // Dovecot takes a new UIDVALIDITY from the clock's seconds: one made within the second of
  // the old one would be the same number.
  ASSERT_TRUE(testsupport::eventually([&] { return std::time(nullptr) > static_cast<std::time_t>(before); }));
  // The server forgets its UIDs: without its index and UID list it numbers the folder anew.
  for (const auto& entry : std::filesystem::directory_iterator(d.maildir()))
    if (entry.path().filename().string().starts_with("dovecot")) std::filesystem::remove_all(entry.path());
  ASSERT_NE(d.uid_validity("INBOX"), before);

  const auto from = proxy.from_server();
  sync(*app, id);
  EXPECT_LT(proxy.from_server() - from, 60'000u) << "the 60 bodies (360 KB) are not fetched again";
  for (int run = 0; run < 2; ++run) {
    const auto all = listed(*app, id);
    EXPECT_EQ(all.size(), 60u) << "run " << run;
    for (const auto& [mid, n] : all) EXPECT_EQ(n, 1) << mid;
    sync(*app, id);
  }
  const std::string now = "INBOX;UIDVALIDITY=" + std::to_string(d.uid_validity("INBOX")) + "/;UID=%";
  EXPECT_EQ(query_text(root, "SELECT COUNT(*) FROM messages WHERE vanished = 0 AND provider_message_id LIKE '" + now + "'"),
            "60");
}

}  // namespace

}  // namespace sync_progress_test
