// What the user changes on the server between two runs reaches the account: moved
// messages are listed once, in their new folder; deleted ones leave the list; a folder
// made again (a new UIDVALIDITY) does not list its messages twice. Rows are never deleted.
#include "support/dovecot.hpp"
#include "support/mail_bridge.hpp"

#include <gtest/gtest.h>

#include <map>

namespace server_changes_test {

using namespace quorvane;

namespace {
using namespace testsupport;

// The base of the times passed to append; the tests add a message's number to it, so messages of
// one folder differ by whole seconds.
constexpr std::time_t kMar2024 = 1710061200;

// A braced list of names given as `folder_ids` turns into a JSON array, also when it holds a
// single name.
Json commit_body(const Dovecot& d, const Json& folder_ids) {
  return Json{{"provider", "imap"}, {"address", d.user()}, {"host", d.host()}, {"username", d.user()},
              {"password", d.password()}, {"folderIds", folder_ids}};
}

// Makes one run, which does not have to fetch everything: tests with more than 40 messages call it
// twice. A failure is reported without ending the test, so the listing that follows is still
// checked.
void sync(BridgeProcess& app, const std::string& id) {
  EXPECT_EQ(ok_value(app.invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(120))), Json(nullptr));
}

// The listed messages by Message-ID: how often each is listed, and the folder of each.
struct Listed {
  // A count above 1 is a message listed twice, the main thing these tests look for.
  std::map<std::string, int> times;
  std::map<std::string, std::string> folder;
  std::int64_t total = 0;
};
Listed listed(BridgeProcess& app, const std::string& id) {
  auto page = ok_value(app.invoke("email_list_messages", {{"accountId", id}}));
  Listed out;
  // The typed default makes value() return 64 bits, and -1 marks an answer without a total. The
  // total is the store's own count, while the maps are built from the messages in this one answer.
  out.total = page.value("total", std::int64_t{-1});
  for (const auto& m : page["messages"]) {
    std::string mid = m.value("messageId", "");  // compared without its angle brackets
    std::erase(mid, '<');
    std::erase(mid, '>');
    ++out.times[mid];
    // If a message is listed twice, the later entry overwrites the folder, so this map alone would
    // hide a duplicate.
    out.folder[mid] = m.value("folder", "");
  }
  return out;
}

std::string subject(const std::string& box, int i) { return box + "-" + std::to_string(i); }
std::string message_id(const std::string& box, int i) { return subject(box, i) + "@example.test"; }

TEST(MailServerChanges, MovedMessagesAreListedOnceInTheirNewFolderAndDeletedOnesLeave) {
  Dovecot d;
  d.create_mailbox("Archive");
  // The folder starts out empty, so message i gets UID i, and the UID ranges given to doveadm
  // below pick messages by number.
  for (int i = 1; i <= 30; ++i) d.append("INBOX", test_message(subject("in", i)), kMar2024 + i);
  TempDir root;
  auto app = start_mail_app(root);
  const std::string id = ok_value(app->invoke("email_commit_mailbox", commit_body(d, {"INBOX", "Archive"}))).value("id", "");
  sync(*app, id);
  ASSERT_EQ(listed(*app, id).total, 30);

  // The server changes while no run is active: in-1 to in-5 go to Archive and in-6 to in-8
  // disappear, leaving 22 in INBOX and 27 in all.
  d.doveadm({"move", "Archive", "mailbox", "INBOX", "uid", "1:5"});
  d.doveadm({"expunge", "mailbox", "INBOX", "uid", "6:8"});
  sync(*app, id);

  const Listed after = listed(*app, id);
  EXPECT_EQ(after.total, 27) << "25 - 3 in INBOX, 5 in Archive";
  EXPECT_EQ(after.times.size(), 27u);
  for (const auto& [mid, n] : after.times) EXPECT_EQ(n, 1) << mid;
  for (int i = 1; i <= 30; ++i) {
    const std::string mid = message_id("in", i);
    // The count comes first because at() throws for a message that is not listed; this way it is
    // reported as a wrong folder.
    if (i <= 5) EXPECT_EQ(after.folder.count(mid) ? after.folder.at(mid) : "", "Archive") << mid;
    else if (i <= 8) EXPECT_EQ(after.times.count(mid), 0u) << mid << " was deleted on the server";
    else EXPECT_EQ(after.folder.count(mid) ? after.folder.at(mid) : "", "INBOX") << mid;
  }
  // The moved rows took their new place; the deleted ones are kept, marked vanished.
  EXPECT_EQ(count_rows(root, "messages", id), 30);
  // Three rows for the three deletions. The five moves leave no vanished row behind, and with the
  // total still at 30 they added none either.
  EXPECT_EQ(query_text(root, "SELECT COUNT(*) FROM messages WHERE vanished = 1"), "3");

  // A message moved back is found again as well.
  d.doveadm({"move", "INBOX", "mailbox", "Archive", "uid", "1"});
  // In IMAP the message gets a new UID on its way back, so INBOX offers it as a new one. The row
  // count of 30 below shows that it was matched to the row it already had.
  sync(*app, id);
  const Listed back = listed(*app, id);
  EXPECT_EQ(back.total, 27);
  EXPECT_EQ(back.folder.at(message_id("in", 1)), "INBOX");
  EXPECT_EQ(count_rows(root, "messages", id), 30);
}

TEST(MailServerChanges, AMoveFromAFolderPastTheRunsBudgetIsNotListedTwice) {
  Dovecot d;
  d.create_mailbox("Later");
  // More than the 40 a run takes, so a second run is needed before Later has its turn.
  for (int i = 1; i <= 45; ++i) d.append("INBOX", test_message(subject("in", i)), kMar2024 + i);
  d.append("Later", test_message(subject("later", 1)), kMar2024);
  TempDir root;
  auto app = start_mail_app(root);
  const std::string id = ok_value(app->invoke("email_commit_mailbox", commit_body(d, {"INBOX", "Later"}))).value("id", "");
  sync(*app, id);  // 40 of INBOX
  sync(*app, id);  // the other 5 and Later
  ASSERT_EQ(listed(*app, id).total, 46);

  // 41 new messages spend the next run's budget in INBOX, before Later is reached.
  for (int i = 46; i <= 86; ++i) d.append("INBOX", test_message(subject("in", i)), kMar2024 + i);
  // Together with the move, INBOX now holds 42 new messages for a run that takes 40. The run
  // cannot reach Later to notice that the message has left it, yet the message must not be listed
  // from both folders.
  d.doveadm({"move", "INBOX", "mailbox", "Later", "all"});
  sync(*app, id);
  const Listed after = listed(*app, id);
  // Asks only that the message is listed once, and leaves open in which folder.
  EXPECT_EQ(after.times.count(message_id("later", 1)) ? after.times.at(message_id("later", 1)) : 0, 1);
  for (const auto& [mid, n] : after.times) EXPECT_EQ(n, 1) << mid;
}

TEST(MailServerChanges, AFolderDeletedAndMadeAgainListsWhatItHoldsNow) {
  struct Case {
    const char* name;
    int again;          // messages appended after the folder is made again
    const char* box;    // the subjects' prefix: the same messages, or others
  };
  // Each case gets its own server and program, so nothing from the first can affect the second.
  // The first case reuses the same Message-IDs in the new folder; the second brings only new ones.
  for (const Case& c : {Case{"the same 50 messages", 50, "work"}, Case{"20 other messages", 20, "other"}}) {
    SCOPED_TRACE(c.name);
    Dovecot d;
    d.create_mailbox("Work");
    for (int i = 1; i <= 50; ++i) d.append("Work", test_message(subject("work", i)), kMar2024 + i);
    TempDir root;
    auto app = start_mail_app(root);
    const std::string id = ok_value(app->invoke("email_commit_mailbox", commit_body(d, {"Work"}))).value("id", "");
    // Two runs for 50 messages: 40, then 10. The folder made again gets two runs for the same
    // reason.
    sync(*app, id);
    sync(*app, id);
    ASSERT_EQ(listed(*app, id).total, 50);
    const std::uint32_t before = d.uid_validity("Work");

    d.delete_mailbox("Work");
    d.create_mailbox("Work");
    for (int i = 1; i <= c.again; ++i) d.append("Work", test_message(subject(c.box, i)), kMar2024 + i);
    // Guards the premise: with an unchanged UIDVALIDITY the new folder would look like the old
    // one, and the checks below would prove something else.
    ASSERT_NE(d.uid_validity("Work"), before);
    sync(*app, id);
    sync(*app, id);

    // Not const, because the [] below adds a zero for a message that is not listed, which then
    // fails against the expected 1.
    Listed after = listed(*app, id);
    EXPECT_EQ(after.total, c.again);
    for (int i = 1; i <= c.again; ++i) EXPECT_EQ(after.times[message_id(c.box, i)], 1) << i;
    for (const auto& [mid, n] : after.times) EXPECT_EQ(n, 1) << mid;
  }
}

TEST(MailServerChanges, FolderNamesWithBlanksAndAccentsAreKeptAsListedAndShownDecoded) {
  Dovecot d;
  // The server's names are in IMAP's modified UTF-7, where "&AO0-" stands for "í". The first two
  // names carry a blank that must survive, one at the start and one at the end.
  const std::vector<std::string> boxes = {" lead", "trail ", "Itens Exclu&AO0-dos", "Lixo Eletr&APM-nico",
                                          "Correio n&AOM-o solicitado", "Pe&AOc-as"};
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    d.create_mailbox(boxes[i]);
    d.append(boxes[i], test_message("in-" + std::to_string(i)), kMar2024 + static_cast<int>(i));
  }
  TempDir root;
  auto app = start_mail_app(root);
  auto probed = ok_value(app->invoke("email_probe_imap", {{"address", d.user()}, {"host", d.host()},
                                                          {"username", d.user()}, {"password", d.password()}}));
  std::map<std::string, std::pair<std::string, bool>> by_id;
  // Keeps the name shown and the proposed choice under the folder id, which is the undecoded name.
  for (const auto& f : probed) by_id[f.value("id", "")] = {f.value("name", ""), f.value("checked", false)};
  const std::map<std::string, std::pair<std::string, bool>> expected = {
      {" lead", {" lead", true}},
      {"trail ", {"trail ", true}},
      {"Itens Exclu&AO0-dos", {"Itens Exclu\u00eddos", false}},
      {"Lixo Eletr&APM-nico", {"Lixo Eletr\u00f3nico", false}},
      {"Correio n&AOM-o solicitado", {"Correio n\u00e3o solicitado", false}},
      {"Pe&AOc-as", {"Pe\u00e7as", true}},
  };
  // Walks the expected folders only, so others the server reports, such as INBOX, do not matter
  // here.
  for (const auto& [fid, want] : expected) {
    ASSERT_TRUE(by_id.count(fid)) << fid << " in " << probed.dump();
    EXPECT_EQ(by_id[fid].first, want.first) << fid;
    EXPECT_EQ(by_id[fid].second, want.second) << fid;
  }

  // Of the two blank entries nothing should remain, but " lead" and "trail " must not be trimmed.
  // The settings return the rest in byte order: the blank sorts before "P", and "P" before "t".
  const Json chosen = {" lead", "trail ", "Pe&AOc-as", "", " "};
  const std::string id = ok_value(app->invoke("email_commit_mailbox", commit_body(d, chosen))).value("id", "");
  auto settings = ok_value(app->invoke("email_mailbox_settings", {{"accountId", id}}));
  EXPECT_EQ(settings["folderIds"], Json({" lead", "Pe&AOc-as", "trail "})) << "kept byte for byte, blanks dropped";
  auto folders = ok_value(app->invoke("email_list_mailbox_folders", {{"accountId", id}}));
  for (const auto& f : folders["folders"]) {
    const std::string fid = f.value("id", "");
    // Once the mailbox is committed, the check marks follow the user's choice and no longer the
    // default selection.
    EXPECT_EQ(f.value("checked", false), fid == " lead" || fid == "trail " || fid == "Pe&AOc-as") << fid;
  }

  sync(*app, id);
  Listed after = listed(*app, id);
  // One message from each of the three chosen folders; their numbers 0, 1 and 5 are the positions
  // in `boxes`.
  EXPECT_EQ(after.total, 3);
  EXPECT_EQ(after.folder["in-0@example.test"], " lead");
  EXPECT_EQ(after.folder["in-1@example.test"], "trail ");
  EXPECT_EQ(after.folder["in-5@example.test"], "Pe&AOc-as") << "the folder id, as SELECT uses it";
  // The folder filter has to take the leading blank literally; a trimmed name would match no
  // folder.
  auto lead = ok_value(app->invoke("email_list_messages", {{"accountId", id}, {"folder", " lead"}}));
  EXPECT_EQ(lead.value("total", 0), 1);
}

}  // namespace

}  // namespace server_changes_test
