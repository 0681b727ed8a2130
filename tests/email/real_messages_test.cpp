// Messages of the kinds that once broke the mail path, each in a folder of its own on a real
// Dovecot, brought in by one real synchronisation run of the program and read back with the
// mail commands.
#include "common/text/base64.hpp"
#include "support/dovecot.hpp"
#include "support/fixtures.hpp"
#include "support/mail_bridge.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "common/text/hex.hpp"

namespace real_messages_test {

using namespace quorvane;

namespace {
using namespace testsupport;

// The digest comes back in lower-case hex, and two checks below compare it as text with the
// `sha256` the store reports, so a change of letter case on either side would fail them. The
// length is passed along, so zero bytes inside an attachment are hashed as well.
std::string sha(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return common::hex_lower(std::span<const std::uint8_t>(d, sizeof d));
}

// A value that is not a string, such as null, is decoded as empty text, and text that
// base64_decode refuses becomes "" too. A failed read therefore shows up as a mismatch in a row's
// check instead of an exception that ends the whole test.
std::string decoded(const Json& base64_text) {
  return common::base64_decode(base64_text.is_string() ? base64_text.get<std::string>() : "").value_or("");
}

// What the store answers for one stored message.
struct Stored {
  Json summary;      // its entry of email_list_messages
  Json detail;       // email_get_message
  Json attachments;  // email_list_attachments
  std::string raw;   // rawBase64, decoded
  // Runs parallel to `attachments`: one entry is pushed for each attachment even when its read
  // fails, so the same index names the same attachment in both.
  std::vector<std::string> attachment_bytes;  // email_read_attachment of each, decoded
};

std::string random_bytes(std::size_t n) {
  // The seed is fixed, so every run gets the same payload and a failure can be repeated.
  std::mt19937_64 rng(19);
  std::string s(n, '\0');
  // The cast keeps the low eight bits of each draw, so zero bytes and bytes above 127 can occur.
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A message with one base64 attachment of `payload`, in 76-column lines.
std::string with_attachment(const std::string& payload) {
  const std::string b64 = common::base64_encode(payload);
  std::string body;
  // substr stops at the end of the text, so a short last piece gets its line end too and the
  // closing boundary starts on a line of its own. The 3 MiB payload gives 4,194,304 base64
  // characters: 55,188 full lines and one of 16.
  for (std::size_t i = 0; i < b64.size(); i += 76) body += b64.substr(i, 76) + "\r\n";
  return "From: a@example.pt\r\nTo: b@example.pt\r\nSubject: large attachment\r\n"
         "Date: Tue, 5 Mar 2024 09:08:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"ZZ\"\r\n\r\n--ZZ\r\nContent-Type: text/plain\r\n\r\nbig\r\n"
         "--ZZ\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"scan.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         body + "--ZZ--\r\n";
}

// The time handed to append with the first message of each folder; messages after it add seconds.
// The Date headers are separate values and do not come from it.
constexpr std::time_t kMar2024 = 1709629200;

// An HTML message whose body nests 80,000 <div> elements (400 KB): the text walk over its
// tree once recursed per level and ended the process, on this message's every run.
std::string deep_html_message() {
  // "start" stands before the nest and "deep" at its bottom, so the extracted text tells how far
  // the walk came: a walk that stops at a bound returns the first word without the second.
  std::string html = "<p>start</p>";
  for (int i = 0; i < 80000; ++i) html += "<div>";
  html += "deep";
  for (int i = 0; i < 80000; ++i) html += "</div>";
  return "From: a@example.pt\r\nTo: b@example.pt\r\nSubject: deep html\r\nDate: Tue, 5 Mar 2024 09:08:00 +0000\r\n"
         "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
         html + "\r\n";
}

// The stored message whose summary has `key` equal to `value`.
const Stored* find_stored(const std::vector<Stored>& s, const char* key, const std::string& value) {
  // Compares the full string, and the first match wins. The pointer leads into the caller's vector
  // and holds only while that vector is unchanged.
  for (const auto& m : s)
    if (m.summary.value(key, "") == value) return &m;
  // Null means no match, which is why the checks assert the pointer before they use it.
  return nullptr;
}

// The table is appended to the server first, one folder to a row, then a single run brings
// everything into one account. The run's events and the paged listing are checked for the account
// as a whole, and after that each row's check gets the messages read back from its folder. A
// second run at the end covers what the first one remembered.
TEST(MailRealMessages, EachFaultAsOneMessageThroughTheRunAndTheStoreReads) {
  // 3 << 20 is 3,145,728 bytes. The check of the "Large" row holds this string by reference, so it
  // has to be declared before the table and outlive it.
  const std::string payload = random_bytes(3 << 20);
  struct Row {
    // `fault` only labels failures. `folder` must differ from row to row, because it is created on
    // the server and later selects the messages given to the row's check.
    std::string fault, folder;
    std::vector<std::string> raws;  // appended in this order
    // An ASSERT inside a check returns from that check alone, so the rows after it still run. It
    // also needs the function to return void.
    std::function<void(const std::vector<Stored>&)> check;
  };
  const std::vector<Row> rows = {
      {"bytes that are not UTF-8 in identifiers and part headers", "Ids", {fixture("email/bad_bytes_in_ids.eml")},
       [](const std::vector<Stored>& s) {
         ASSERT_EQ(s.size(), 1u);
         // The expected identifiers are valid UTF-8 and carry no angle brackets.
         EXPECT_EQ(s[0].summary.value("messageId", ""), "caf\xC3\xA9.1@example.pt");
         EXPECT_EQ(s[0].detail.value("inReplyTo", ""), "ol\xC3\xA1@example.pt");
         EXPECT_EQ(s[0].detail.value("referencesHeader", ""), "r1@example.pt a\xC3\xA7\xC3\xA3o@example.pt");
         ASSERT_EQ(s[0].attachments.size(), 1u);
         // The literal is split because a hex escape takes every hex digit that follows: without
         // the break the "d" of "dula" would be read as part of \xA9. The contentId below is split
         // for the same reason.
         EXPECT_EQ(s[0].attachments[0].value("mimeType", ""), "application/x-c\xC3\xA9" "dula");
         EXPECT_EQ(s[0].attachments[0].value("disposition", ""), "anex\xC3\xA9");
         EXPECT_EQ(s[0].attachments[0].value("contentId", ""), "c\xC3\xA9" "d@example.pt");
       }},
      {"several encoded words, the first one padded", "Words", {fixture("email/padded_encoded_words.eml")},
       [](const std::vector<Stored>& s) {
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(s[0].summary.value("subject", ""), "Ol\xC3\xA1 mundo fim");
         ASSERT_EQ(s[0].attachments.size(), 1u);
         EXPECT_EQ(s[0].attachments[0].value("filename", ""), "Cita\xC3\xA7\xC3\xA3o judicial.pdf");
       }},
      {"an attached message keeps its bytes", "Forward", {fixture("email/attached_message.eml")},
       [](const std::vector<Stored>& s) {
         ASSERT_EQ(s.size(), 1u);
         ASSERT_EQ(s[0].attachments.size(), 1u);
         const std::string& raw = s[0].raw;
         // The expected bytes are cut out of the stored raw message, from the inner header to the
         // line break before the closing boundary. In MIME that line break belongs to the
         // boundary, so it must not be counted in the attachment's size or hash.
         const std::size_t start = raw.find("From: inner@example.pt");
         const std::size_t end = raw.find("\r\n--ZZ--");
         ASSERT_NE(start, std::string::npos);
         ASSERT_NE(end, std::string::npos);
         const std::string exact = raw.substr(start, end - start);
         // Checks the cut itself: the attached message ends without a line end, so a reader that
         // added one would differ in size, hash and bytes.
         EXPECT_TRUE(exact.ends_with("last line without a line end"));
         EXPECT_EQ(s[0].attachments[0].value("mimeType", ""), "message/rfc822");
         EXPECT_EQ(s[0].attachments[0].value("sizeBytes", 0), static_cast<std::int64_t>(exact.size()));
         EXPECT_EQ(s[0].attachments[0].value("sha256", ""), sha(exact));
         EXPECT_EQ(s[0].attachment_bytes[0], exact);
       }},
      {"a sender with a display name only", "Sender", {fixture("email/display_name_sender.eml")},
       [](const std::vector<Stored>& s) {
         ASSERT_EQ(s.size(), 1u);
         // With no address to show, the sender becomes this fixed placeholder, and the recipients
         // are still read.
         EXPECT_EQ(s[0].summary.value("sender", ""), "unknown@local");
         EXPECT_EQ(s[0].detail.value("recipients", ""), "ana@example.pt");
       }},
      {"a date without seconds", "Date", {fixture("email/date_without_seconds.eml")},
       [](const std::vector<Stored>& s) {
         ASSERT_EQ(s.size(), 1u);
         // Seconds that are not given count as zero.
         EXPECT_EQ(s[0].summary.value("sentAt", ""), "2001-01-01T00:01:00Z");
       }},
      {"a UTF-8 body with one stray byte", "Stray", {fixture("email/stray_byte.eml")},
       [](const std::vector<Stored>& s) {
         ASSERT_EQ(s.size(), 1u);
         // Only the stray byte turns into U+FFFD (EF BF BD). The accented letters before it stay
         // intact, so the body is not read again as a whole in some other charset.
         EXPECT_EQ(s[0].detail.value("bodyText", ""),
                   "Notifica\xC3\xA7\xC3\xA3o da decis\xC3\xA3o\xEF\xBF\xBD: prazo de dez dias.\r\n");
       }},
      {"an unreadable message between two readable ones", "Unreadable",
       {test_message("before"), fixture("email/unreadable.eml"), test_message("after")},
       [](const std::vector<Stored>& s) {
         ASSERT_EQ(s.size(), 2u) << "the unreadable one is left out, its neighbours are not";
         // A set, because the check does not rely on the order in which the store lists the two.
         std::set<std::string> subjects;
         for (const auto& m : s) subjects.insert(m.summary.value("subject", ""));
         EXPECT_EQ(subjects, (std::set<std::string>{"before", "after"}));
         for (const auto& m : s) EXPECT_EQ(m.raw.find("no header here"), std::string::npos);
       }},
      {"a large attachment", "Large", {with_attachment(payload)},
       [&payload](const std::vector<Stored>& s) {
         ASSERT_EQ(s.size(), 1u);
         ASSERT_EQ(s[0].attachments.size(), 1u);
         EXPECT_EQ(s[0].attachments[0].value("sizeBytes", 0), static_cast<std::int64_t>(payload.size()));
         EXPECT_EQ(s[0].attachments[0].value("sha256", ""), sha(payload));
         // Compared inside EXPECT_TRUE so that a failure does not print two strings of several
         // megabytes.
         EXPECT_TRUE(s[0].attachment_bytes[0] == payload);
         EXPECT_TRUE(s[0].raw == with_attachment(payload));
       }},
      {"HTML nested 80,000 deep, beside a message after it", "DeepHtml",
       {deep_html_message(), test_message("after the deep one")},
       [](const std::vector<Stored>& s) {
         ASSERT_EQ(s.size(), 2u);
         const Stored* deep = find_stored(s, "subject", "deep html");
         ASSERT_TRUE(deep);
         EXPECT_EQ(deep->detail.value("bodyText", ""), "start") << "the text up to the bound";
         const std::string raw = deep_html_message();
         // The body starts after the first blank line, hence the 4 for its two line breaks. The
         // line end after the last closing tag belongs to the expected HTML as well.
         EXPECT_TRUE(deep->detail.value("bodyHtml", "") == raw.substr(raw.find("\r\n\r\n") + 4)) << "the HTML whole";
         EXPECT_TRUE(deep->raw == raw);
         EXPECT_TRUE(find_stored(s, "subject", "after the deep one"));
       }},
      {"real-world shapes that other readers read", "Shapes",
       {fixture("email/blank_line_before_header.eml"), fixture("email/space_before_header.eml"),
        fixture("email/iso2022jp_vendor.eml"), fixture("email/encoded_word_nul.eml"),
        fixture("email/impossible_date.eml"), fixture("email/folded_quoted_name.eml"), fixture("email/no_subtype.eml")},
       [](const std::vector<Stored>& s) {
         ASSERT_EQ(s.size(), 7u) << "none held back";
         // Both messages must give the same sender, subject and date, whatever stands before their
         // first header.
         for (const char* id : {"blank.1@example.pt", "space.1@example.pt"}) {
           const Stored* m = find_stored(s, "messageId", id);
           ASSERT_TRUE(m) << id;
           EXPECT_EQ(m->summary.value("sender", ""), "tribunal@example.pt");
           EXPECT_EQ(m->summary.value("subject", ""), "Notifica\xC3\xA7\xC3\xA3o");
           EXPECT_EQ(m->summary.value("sentAt", ""), "2024-12-03T14:05:09Z");
         }
         // The circled one and the numero sign are vendor additions to JIS X 0208, so a decoder
         // that knows only the plain set could not produce this subject.
         const Stored* vendor = find_stored(s, "subject", "①№こんにちは 1");
         ASSERT_TRUE(vendor);
         EXPECT_EQ(vendor->detail.value("bodyText", ""), "①№こんにちは abc\r\nこん def\r\n");
         // The lookup compares whole strings, so a subject that had kept a NUL would not be found
         // here.
         const Stored* nul = find_stored(s, "subject", "こんにちは");
         ASSERT_TRUE(nul);
         EXPECT_EQ(nul->detail.value("bodyText", ""), "こんにちは abc\r\n");
         const Stored* date = find_stored(s, "subject", "impossible date");
         ASSERT_TRUE(date);
         // Tested through at() because the default of value() serves an absent key only; a null
         // that is present would throw when converted to a string.
         EXPECT_TRUE(date->summary.at("sentAt").is_null());
         const Stored* folded = find_stored(s, "subject", "folded name");
         ASSERT_TRUE(folded);
         ASSERT_EQ(folded->attachments.size(), 1u);
         EXPECT_EQ(folded->attachments[0].value("filename", ""),
                   "Cita\xC3\xA7\xC3\xA3o do Tribunal Judicial da Comarca de Lisboa.pdf");
         const Stored* subtype = find_stored(s, "subject", "no subtype");
         ASSERT_TRUE(subtype);
         EXPECT_EQ(subtype->detail.value("bodyText", ""), "Notifica\xC3\xA7\xC3\xA3o do tribunal.");
         ASSERT_EQ(subtype->attachments.size(), 1u);
         EXPECT_EQ(subtype->attachments[0].value("filename", ""), "dados.csv");
         EXPECT_EQ(subtype->attachments[0].value("mimeType", ""), "text/plain");
       }},
      {"text parts after the first with a file name", "Named", {fixture("email/named_text_parts.eml")},
       [](const std::vector<Stored>& s) {
         ASSERT_EQ(s.size(), 1u);
         // The first text part alone makes up the body. The two named ones are listed as
         // attachments, even the one whose disposition is inline.
         EXPECT_EQ(s[0].detail.value("bodyText", ""), "the body");
         ASSERT_EQ(s[0].attachments.size(), 2u);
         EXPECT_EQ(s[0].attachments[0].value("filename", ""), "notes.txt");
         EXPECT_EQ(s[0].attachments[0].value("disposition", ""), "inline");
         EXPECT_EQ(s[0].attachments[1].value("filename", ""), "page.html");
         EXPECT_EQ(s[0].attachment_bytes[1], "<p>page</p>");
       }},
  };

  Dovecot d;
  Json folder_ids = Json::array();
  std::size_t readable = 0;
  for (const auto& row : rows) {
    d.create_mailbox(row.folder);
    folder_ids.push_back(row.folder);
    std::time_t when = kMar2024;
    // The clock starts anew in each folder and moves one second per message. The order of
    // appending also fixes the UIDs that the warnings are checked against below.
    for (const auto& raw : row.raws) d.append(row.folder, raw, when++);
    readable += row.raws.size();
  }
  readable -= 1;  // the unreadable one
  // Declared after the server and before the program, so at the end of the test the program goes
  // first, then its directory, then the server.
  TempDir root;
  auto app = start_mail_app(root);
  const Json commit = {{"provider", "imap"}, {"address", d.user()}, {"host", d.host()}, {"username", d.user()},
                       {"password", d.password()}, {"folderIds", folder_ids}};
  const std::string id = ok_value(app->invoke("email_commit_mailbox", commit)).value("id", "");

  // The table holds 20 messages. The tests in server_changes_test.cpp count on a run ending after
  // 40, so a table grown past that would need more than one run here.
  ASSERT_EQ(ok_value(app->invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(60))), Json(nullptr));
  auto events = sync_events(*app);
  // The unreadable message is held back with a warning the page receives, the deep one is
  // kept with one; the run succeeds.
  ASSERT_EQ(events.size(), 4u);
  std::map<std::string, Json> warnings;
  // Skips the first and the last event. Writing i + 1 on the left avoids subtracting from an
  // unsigned size, which would wrap around if there were no events.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].value("kind", ""), "warning");
    // Keyed by folder, since the order of the two warnings is not part of the check.
    warnings[events[i].value("folder", "")] = events[i];
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings["Unreadable"].value("providerMessageId", "").ends_with("/;UID=2")) << warnings["Unreadable"].dump();
  EXPECT_TRUE(warnings["DeepHtml"].value("providerMessageId", "").ends_with("/;UID=1")) << warnings["DeepHtml"].dump();
  EXPECT_EQ(warnings["DeepHtml"].value("message", ""),
            "message read in part: its HTML nests deeper than 512 elements, and its text is read up to there");
  EXPECT_EQ(events.back().value("kind", ""), "finished");
  EXPECT_EQ(ok_value(app->invoke("email_list_accounts"))[0].value("status", ""), "ok");

  // The whole account lists and reads, page by page.
  auto all = ok_value(app->invoke("email_list_messages", {{"accountId", id}}));
  // -1 stands for a failed read, so it cannot match the expected count by chance.
  EXPECT_EQ(all.is_object() ? all.value("total", 0) : -1, static_cast<std::int64_t>(readable));
  // With 19 readable messages the offsets run 0, 3, ... 18: six pages of three and a last one with
  // a single message.
  for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(readable); offset += 3) {
    auto page = ok_value(app->invoke("email_list_messages", {{"accountId", id}, {"limit", 3}, {"offset", offset}}));
    EXPECT_EQ(page.is_object() ? page.value("messages", Json::array()).size() : 0,
              std::min<std::size_t>(3, readable - static_cast<std::size_t>(offset)));
  }

  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    auto page = ok_value(app->invoke("email_list_messages", {{"accountId", id}, {"folder", row.folder}}));
    if (!page.is_object()) continue;  // the failed read is reported
    std::vector<Stored> stored;
    for (const auto& summary : page.value("messages", Json::array())) {
      const std::string pid = summary.value("providerMessageId", "");
      const Json key = {{"accountId", id}, {"providerMessageId", pid}};
      Stored s{summary, ok_value(app->invoke("email_get_message", key)),
               ok_value(app->invoke("email_list_attachments", key)), "", {}};
      if (!s.detail.is_object()) s.detail = Json::object();  // a failed read is reported; the checks go on
      if (!s.attachments.is_array()) s.attachments = Json::array();
      // The default is a null Json, so a value of any type passes through to decoded(), which
      // turns everything but a string into "".
      s.raw = decoded(s.detail.value("rawBase64", Json(nullptr)));
      for (const auto& a : s.attachments) {
        Json ask = key;
        // The ordinal comes from the attachment's own listing entry rather than the loop position;
        // -1 is sent if the entry has none.
        ask["ordinal"] = a.value("ordinal", -1);
        s.attachment_bytes.push_back(decoded(ok_value(app->invoke("email_read_attachment", ask))));
      }
      stored.push_back(std::move(s));
    }
    row.check(stored);
  }

  // The skipped message is noted as unfetchable, so it is not asked for again; a message
  // that arrives later is still fetched.
  const std::string marks = "SELECT highest_uid || '/' || backfill_uid FROM folders WHERE account_id = '" + id +
                            "' AND path = 'Unreadable'";
  // 3 is the UID of "after": the mark moved past the unreadable UID 2 instead of stopping in front
  // of it.
  EXPECT_EQ(query_text(root, marks), "3/0");
  EXPECT_EQ(query_text(root, "SELECT group_concat(uid) FROM imap_unfetchable WHERE path = 'Unreadable'"), "2");
  d.append("Unreadable", test_message("later"), kMar2024 + 60);
  ASSERT_EQ(ok_value(app->invoke("email_sync", {{"accountId", id}}, std::chrono::seconds(60))), Json(nullptr));
  EXPECT_EQ(query_text(root, marks), "4/0");
  auto unreadable_folder = ok_value(app->invoke("email_list_messages", {{"accountId", id}, {"folder", "Unreadable"}}));
  // "before", "after" and "later"; the unreadable message still does not count.
  EXPECT_EQ(unreadable_folder.is_object() ? unreadable_folder.value("total", 0) : -1, 3);
  EXPECT_EQ(ok_value(app->invoke("email_list_accounts"))[0].value("status", ""), "ok");
}

}  // namespace

}  // namespace real_messages_test
