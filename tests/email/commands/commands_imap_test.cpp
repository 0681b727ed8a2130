// The IMAP road of the mail commands through the real program: probe, commit, settings,
// folder lists, tests, a synchronisation run and reading what it stored.
#include "common/text/base64.hpp"
#include "support/dovecot.hpp"
#include "support/fixtures.hpp"
#include "support/mail_bridge.hpp"
#include "support/sanitizers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace commands_imap_test {

using namespace quorvane;

namespace {
using namespace testsupport;

// 10 March 2024, 09:00 UTC, in Unix seconds. The tests hand it to append with each message and add
// small offsets, so messages put in one folder get distinct, rising times.
constexpr std::time_t kMar2024 = 1710061200;

// There is no accountId in this body, so a commit of it makes a new account. Tests that change an
// existing account add the key themselves. The folder ids go in untouched, blanks included, which
// leaves the cleaning to the program.
Json commit_body(const Dovecot& d, const Json& folder_ids) {
  return Json{{"provider", "imap"}, {"address", d.user()}, {"host", d.host()}, {"username", d.user()},
              {"password", d.password()}, {"folderIds", folder_ids}};
}

// Keeps the order of the listing. A folder without a "checked" key counts as unchecked, and one
// without an "id" gives an empty string instead of throwing.
std::vector<std::string> folder_names(const Json& folders, bool checked_only = false) {
  std::vector<std::string> out;
  for (const auto& f : folders)
    if (!checked_only || f.value("checked", false)) out.push_back(f.value("id", ""));
  return out;
}

TEST(MailImap, ProbeCommitSyncAndReadBack) {
  Dovecot d;
  d.create_mailbox("Work");
  d.create_mailbox("Spam");
  d.append("INBOX", fixture("email/attachments.eml"), kMar2024);
  d.append("INBOX", test_message("second"), kMar2024 + 60);
  d.append("Work", test_message("work"), kMar2024);
  TempDir root;
  auto app = start_mail_app(root);

  // No account exists yet, so the probe gets the full credentials from the caller and returns the
  // folder list itself.
  auto probed = ok_value(app->invoke("email_probe_imap", {{"address", d.user()}, {"host", d.host()},
                                                          {"username", d.user()}, {"password", d.password()}}));
  auto all = folder_names(probed);
  // Spam must be offered but not ticked beforehand: it is in the full list here and absent from
  // the checked one below, while INBOX is ticked by default.
  EXPECT_NE(std::find(all.begin(), all.end(), "Spam"), all.end());
  auto checked = folder_names(probed, true);
  EXPECT_NE(std::find(checked.begin(), checked.end(), "INBOX"), checked.end());
  EXPECT_EQ(std::find(checked.begin(), checked.end(), "Spam"), checked.end()) << probed.dump();

  // Two of the four folder ids are blank. They must be dropped without failing the commit, which
  // the settings below show by listing INBOX and Work alone.
  auto view = ok_value(app->invoke("email_commit_mailbox", commit_body(d, {"INBOX", "", " \t", "Work"})));
  const std::string id = view.value("id", "");
  // A UUID in text form has 36 characters, with the version digit at index 14 (8 + 1 + 4 + 1). The
  // size is asserted first because a shorter id would make the index below run past its end.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  // The whole reply is compared as text, so the order of the keys and the explicit nulls are part
  // of the contract, not just the values.
  EXPECT_EQ(view.dump(), R"({"id":")" + id + R"(","provider":"imap","address":")" + d.user() +
                             R"(","intervalSecs":300,"lastSyncAt":null,"status":"ok","running":false})");

  auto settings = ok_value(app->invoke("email_mailbox_settings", {{"accountId", id}}));
  EXPECT_EQ(settings.dump(), R"({"address":")" + d.user() + R"(","provider":"imap","host":")" + d.host() +
                                 R"(","username":")" + d.user() + R"(","syncSince":null,"folderIds":["INBOX","Work"]})");
  EXPECT_EQ(settings.dump().find(d.password()), std::string::npos) << "the password never leaves";

  // This reply wraps the folders in an object with the address, unlike the probe, which returns
  // the bare array.
  auto listed = ok_value(app->invoke("email_list_mailbox_folders", {{"accountId", id}}));
  EXPECT_EQ(listed.value("address", ""), d.user());
  auto selected = folder_names(listed["folders"], true);
  // Sorted because the listing comes in an order this test does not fix.
  std::sort(selected.begin(), selected.end());
  EXPECT_EQ(selected, (std::vector<std::string>{"INBOX", "Work"})) << "the stored selection, not the defaults";
  EXPECT_EQ(ok_value(app->invoke("email_test_mailbox", {{"accountId", id}})), Json(nullptr));
  // The account has never been synchronised, so it is due whatever its interval. After the run
  // below the same question must answer false.
  EXPECT_EQ(ok_value(app->invoke("email_sync_due", {{"accountId", id}})), Json(true));

  EXPECT_EQ(ok_value(app->invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(60))), Json(nullptr));
  auto events = sync_events(*app);
  // Asserted, not expected, because both events are indexed below. A good run gives exactly a
  // start and an end, with no event per folder or message.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dump(),
            R"({"accountId":")" + id + R"(","kind":"started","folder":null,"providerMessageId":null,"message":null})");
  EXPECT_EQ(events[1].value("kind", ""), "finished");

  auto accounts = ok_value(app->invoke("email_list_accounts"));
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].value("status", ""), "ok");
  // lastSyncAt was null in the commit's reply. The run must stamp it, and it is this stamp that
  // makes the next due check false within the 300 second interval.
  EXPECT_TRUE(accounts[0]["lastSyncAt"].is_number_integer());
  EXPECT_EQ(ok_value(app->invoke("email_sync_due", {{"accountId", id}})), Json(false));

  auto page = ok_value(app->invoke("email_list_messages", {{"accountId", id}}));
  // Two messages from INBOX and one from Work. Without a folder argument the list covers the whole
  // account.
  EXPECT_EQ(page.value("total", 0), 3);
  auto inbox = ok_value(app->invoke("email_list_messages", {{"accountId", id}, {"folder", "INBOX"}, {"limit", 5}}));
  ASSERT_EQ(inbox["messages"].size(), 2u);
  std::string with_attachments;
  // The message is found by its subject, since neither its place in the page nor the form of its
  // provider id is assumed.
  for (const auto& m : inbox["messages"])
    if (m.value("subject", "") == "attachments") with_attachments = m.value("providerMessageId", "");
  ASSERT_FALSE(with_attachments.empty()) << inbox.dump();

  auto message = ok_value(app->invoke("email_get_message", {{"accountId", id}, {"providerMessageId", with_attachments}}));
  EXPECT_EQ(message.value("bodyText", ""), "plain body");
  // The stored message must come back byte for byte. A failed decode turns into an empty string
  // and so shows up as a mismatch.
  EXPECT_EQ(common::base64_decode(message.value("rawBase64", "")).value_or(""), fixture("email/attachments.eml"));
  auto attachments =
      ok_value(app->invoke("email_list_attachments", {{"accountId", id}, {"providerMessageId", with_attachments}}));
  ASSERT_EQ(attachments.size(), 4u);
  EXPECT_EQ(attachments[0].value("filename", ""), "from-type.png");
  // The expected bytes are the 8-byte PNG signature and the 4 letters of "fake", 12 in all.
  // Ordinals count from 0, so this is the attachment checked by name above.
  EXPECT_EQ(ok_value(app->invoke("email_read_attachment",
                                 {{"accountId", id}, {"providerMessageId", with_attachments}, {"ordinal", 0}})),
            Json(common::base64_encode(std::string("\x89PNG\r\n\x1a\nfake", 12))));
  // With four attachments the last ordinal is 3. Ordinal 4 is one past the end and must answer
  // null, not an error.
  EXPECT_EQ(ok_value(app->invoke("email_read_attachment",
                                 {{"accountId", id}, {"providerMessageId", with_attachments}, {"ordinal", 4}})),
            Json(nullptr));
  EXPECT_EQ(ok_value(app->invoke("email_list_local_folders", {{"accountId", id}})), Json({"INBOX", "Work"}));

  // A second run takes only what is new.
  d.append("Work", test_message("later"), kMar2024 + 120);
  // The total must go from 3 to 4: the new message is added and the three already held are not
  // stored again.
  EXPECT_EQ(ok_value(app->invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(60))), Json(nullptr));
  EXPECT_EQ(ok_value(app->invoke("email_list_messages", {{"accountId", id}})).value("total", 0), 4);
}

// A message of about 33 MiB: one attachment of 24 MiB of pseudo-random bytes, base64 in
// 76-column lines.
std::string large_message(const std::string& payload) {
  // 24 MiB is 25,165,824 bytes, a multiple of 3, so the Base64 is 33,554,432 characters without
  // padding.
  const std::string b64 = common::base64_encode(payload);
  std::string body;
  // append clamps the count at the end of the string, so the last line needs no special case:
  // 441,505 full lines leave 52 characters for it. Each line, the last included, ends in CRLF,
  // which puts the closing boundary at the start of a line.
  for (std::size_t i = 0; i < b64.size(); i += 76) body.append(b64, i, 76).append("\r\n");
  return "From: sender@example.test\r\nTo: lawyer@example.test\r\nSubject: large\r\n"
         "Message-ID: <large@example.test>\r\nDate: Mon, 11 Mar 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
         "See the file.\r\n--b\r\nContent-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         body + "--b--\r\n";
}

// The program's peak memory over the run that brings one large message, and over the two
// reads of it, each from its resident set before the call (the peak reset before each):
// a small multiple of what the call carries. The bounds leave room for the program's own
// buffers; a copy of the message more (as SQLite's record beside the attachments, or the
// raw bytes held beside their Base64) passes them.
TEST(MailImap, ALargeMessageCostsASmallMultipleOfItsSizeToSyncAndToRead) {
  std::string payload(std::size_t{24} << 20, '\0');
  // The fixed seed gives the same payload in every run, so the sizes and the comparison below are
  // repeatable.
  std::mt19937_64 rng(47);
  for (auto& c : payload) c = static_cast<char>(rng());
  const std::string raw = large_message(payload);
  Dovecot d;
  d.append("INBOX", raw, kMar2024);
  TempDir root;
  auto app = start_mail_app(root);
  const std::string id = ok_value(app->invoke("email_commit_mailbox", commit_body(d, {"INBOX"}))).value("id", "");
  // Empty until the sync has run. The loop uses that to leave providerMessageId out of the first
  // call and to add it to the two reads.
  std::string message_id;
  struct Call {
    const char* command;
    double bound;         // the peak's growth at most, as a multiple of `of`
    std::size_t of;       // what the call carries: the raw message or the attachment
  };
  // The order matters: the sync stores the message and yields the id that both reads need. With a
  // raw message of about 32.8 MiB the bounds come to some 82 MiB for the sync and 59 MiB for the
  // message, and to 43.2 MiB for the 24 MiB attachment.
  for (const Call& call : {Call{"email_sync", 2.5, raw.size()}, Call{"email_get_message", 1.8, raw.size()},
                           Call{"email_read_attachment", 1.8, payload.size()}}) {
    Json args{{"accountId", id}};
    if (!message_id.empty()) args["providerMessageId"] = message_id;
    if (std::string_view(call.command) == "email_read_attachment") args["ordinal"] = 0;
    // Linux resets the peak (VmHWM) to the present resident set on this write. The stream is a
    // temporary, so it is flushed and closed at the end of the statement, before VmRSS is read.
    std::ofstream("/proc/" + std::to_string(app->pid()) + "/clear_refs") << "5";  // a new peak from here
    const long before = status_kb(app->pid(), "VmRSS");
    const Json value = ok_value(app->invoke(call.command, args, std::chrono::minutes(5)));
    // Both figures are in kB and belong to the program's process, so what the test itself holds,
    // such as the payload and the parsed reply, does not count.
    const long growth = status_kb(app->pid(), "VmHWM") - before;
    std::printf("%s: peak %.1f MiB above the resident set before, %.2f x\n", call.command, growth / 1024.0,
                growth * 1024.0 / static_cast<double>(call.of));
    // Under AddressSanitizer the quarantine and shadow memory make the peak no measure of the
    // program's own; the contents are still checked there.
    if (!QUORVANE_UNDER_ASAN) {
      EXPECT_LE(growth * 1024.0, call.bound * static_cast<double>(call.of))
          << call.command << ": peak " << growth / 1024 << " MiB above the resident set before, for "
          << (call.of >> 20) << " MiB";
    }
    // The contents are checked only after the growth has been taken. The extra list call here
    // cannot spoil a figure, because the next round resets the peak first.
    if (std::string_view(call.command) == "email_sync") {
      const Json page = ok_value(app->invoke("email_list_messages", {{"accountId", id}}));
      ASSERT_EQ(page.value("total", 0), 1) << page.dump();
      message_id = page["messages"][0].value("providerMessageId", "");
    } else if (std::string_view(call.command) == "email_get_message") {
      EXPECT_EQ(value.value("bodyText", ""), "See the file.");
      // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of some 33 MiB
      // each.
      EXPECT_TRUE(common::base64_decode(value.value("rawBase64", "")).value_or("") == raw) << "the raw bytes";
    } else {
      EXPECT_TRUE(common::base64_decode(value.get<std::string>()).value_or("") == payload) << "the attachment";
    }
  }
}

// Three folders of 20 messages hold 60, more than the 40 one run may take, so the second run has
// to bring the rest.
TEST(MailImap, FortyMessagesPerRunSharedByTheFoldersInListingOrder) {
  Dovecot d;
  for (const char* box : {"A1", "B2", "C3"}) {
    d.create_mailbox(box);
    for (int i = 0; i < 20; ++i) d.append(box, test_message(std::string(box) + "-" + std::to_string(i)), kMar2024 + i);
  }
  TempDir root;
  auto app = start_mail_app(root);
  // "Gone" exists on no server folder. The commit accepts it all the same, and the runs must get
  // past it.
  const std::string id =
      ok_value(app->invoke("email_commit_mailbox", commit_body(d, {"A1", "B2", "C3", "Gone"}))).value("id", "");
  ok_value(app->invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(60)));
  // Forty is two whole folders of 20. Together with the two folder rows below, this shows that the
  // budget is spent folder by folder and not spread over all three.
  EXPECT_EQ(count_rows(root, "messages", id), 40);
  EXPECT_EQ(count_rows(root, "folders", id), 2) << "the folder after the spent budget keeps no new state";
  ok_value(app->invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(60)));
  // The remaining 20 arrive and the 40 already stored are not doubled. C3 now has its state too,
  // which makes three rows.
  EXPECT_EQ(count_rows(root, "messages", id), 60);
  EXPECT_EQ(count_rows(root, "folders", id), 3) << "a selected folder the server does not list is skipped";
}

TEST(MailImap, AStoredPasswordGoesOnlyToItsOwnServerAndUser) {
  Dovecot d;
  TempDir root;
  auto app = start_mail_app(root);
  const std::string id = ok_value(app->invoke("email_commit_mailbox", commit_body(d, {"INBOX"}))).value("id", "");

  // Same host (blank or as stored) and user: the stored password is used.
  auto same = app->invoke("email_probe_imap", {{"address", d.user()}, {"host", ""}, {"username", ""},
                                               {"password", ""}, {"accountId", id}});
  EXPECT_FALSE(ok_value(same).empty());
  // Another host or user named by the caller never receives the stored password.
  for (const auto& [host, user] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:1", d.user()}, {"evil.example.test", ""}, {d.host(), "someone@else.test"}}) {
    EXPECT_EQ(error_text(app->invoke("email_probe_imap", {{"address", d.user()}, {"host", host}, {"username", user},
                                                          {"password", ""}, {"accountId", id}})),
              "password is required when the host or user name changes")
        << host << " " << user;
    // The commit must refuse the same three cases, or an edit of the account could redirect the
    // stored password that the probe holds back.
    auto body = commit_body(d, {"INBOX"});
    body["accountId"] = id;
    body["host"] = host;
    // A commit refuses a blank user name with a different error, so the blank case takes the
    // stored user here. Only the host then differs.
    body["username"] = user.empty() ? d.user() : user;
    body["password"] = "";
    EXPECT_EQ(error_text(app->invoke("email_commit_mailbox", body)),
              "password is required when the host or user name changes");
  }
  // Changing only the folders with an empty password keeps the stored secret.
  auto body = commit_body(d, {"INBOX", "Nowhere"});
  body["accountId"] = id;
  body["password"] = "";
  ok_value(app->invoke("email_commit_mailbox", body));
  EXPECT_EQ(ok_value(app->invoke("email_test_mailbox", {{"accountId", id}})), Json(nullptr));
  // Without an account id there is no stored secret to fall back on, so the empty password is
  // refused even for the right host and user.
  EXPECT_EQ(error_text(app->invoke("email_probe_imap", {{"address", d.user()}, {"host", d.host()},
                                                        {"username", d.user()}, {"password", ""}})),
            "password is required");
}

TEST(MailImap, AWrongPasswordMarksTheAccountAndReportsTheServersText) {
  Dovecot d;
  TempDir root;
  auto app = start_mail_app(root);
  auto body = commit_body(d, {"INBOX"});
  body["password"] = "wrong";
  // The commit does not log in: it succeeds with the wrong password, and the fault shows only when
  // the account is used.
  const std::string id = ok_value(app->invoke("email_commit_mailbox", body)).value("id", "");

  const std::string answer = error_text(app->invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(60)));
  EXPECT_TRUE(answer.starts_with("IMAP login failed: ")) << answer;
  auto events = sync_events(*app);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].value("kind", ""), "error");
  // The event carries the same text the command returned, so a listener and the caller see one
  // message.
  EXPECT_EQ(events[1].value("message", ""), answer);
  auto accounts = ok_value(app->invoke("email_list_accounts"));
  EXPECT_EQ(accounts[0].value("status", ""), "needs_reauth");
  // A failed login must not stamp the account; it still counts as never synchronised.
  EXPECT_TRUE(accounts[0]["lastSyncAt"].is_null());
  EXPECT_EQ(count_rows(root, "messages", id), 0);

  // The test of the stored secret says the same; a corrected password makes it "ok" again.
  EXPECT_EQ(error_text(app->invoke("email_test_mailbox", {{"accountId", id}})), answer);
  // With the account id the commit updates this account in place instead of adding a second one.
  body["accountId"] = id;
  body["password"] = d.password();
  ok_value(app->invoke("email_commit_mailbox", body));
  EXPECT_EQ(ok_value(app->invoke("email_test_mailbox", {{"accountId", id}})), Json(nullptr));
  EXPECT_EQ(ok_value(app->invoke("email_list_accounts"))[0].value("status", ""), "ok");
}

TEST(MailImap, RunsWithoutAnAccountOrSecretFailLocally) {
  TempDir root;
  auto app = start_mail_app(root);
  EXPECT_EQ(error_text(app->invoke("email_sync", {{"accountId", "nobody"}})), "mailbox not found");
  auto events = sync_events(*app);
  // The start is announced before the account is looked up, and this failure sends no event of its
  // own, so one event is the whole trace.
  ASSERT_EQ(events.size(), 1u) << "started only";
  EXPECT_EQ(events[0].value("kind", ""), "started");
  EXPECT_EQ(error_text(app->invoke("email_sync", {{"accountId", "nobody"}})), "mailbox not found")
      << "the gate was released";
  EXPECT_TRUE(error_text(app->invoke("email_sync", {{"accountId", 5}})).starts_with("invalid args `accountId`"));
  // Events add up over the life of the program: one start for each of the two runs for "nobody".
  // The numeric account id was refused while reading the arguments, before any start was sent.
  EXPECT_EQ(sync_events(*app).size(), 2u);
}

}  // namespace

}  // namespace commands_imap_test
