/*
 * Checks the record that parse_raw_message builds from whole messages, against literal expected
 * values. Fixture files are read by parse_fixture and cover header fields, bodies in several
 * charsets, and attachments with their digests; text_to_utf8 and message_ids are also called
 * directly on short strings. Each test parses its own input, so none depends on another having
 * run.
 */
#include "email/mime.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "common/hex.hpp"

using namespace app_lib::email;

namespace {

// QUORVANE_FIXTURES_DIR is a macro the build has to define as a string; without it this does not
// compile. A message that fails to parse is reported and replaced by an empty record, so the
// caller's comparisons still run.
ParsedMessage parse_fixture(const std::string& name) {
  std::string raw = testsupport::read_text(std::string(QUORVANE_FIXTURES_DIR) + "/email/" + name);
  EXPECT_FALSE(raw.empty()) << name;
  auto m = parse_raw_message(raw);
  EXPECT_TRUE(m) << name;
  return m ? *m : ParsedMessage{};
}

// Hashes with OpenSSL on its own account, so a wrong digest in the parser cannot agree with
// itself.
std::string sha(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return common::hex_lower(std::span<const std::uint8_t>(d, sizeof d));
}

}  // namespace

// Absent optional headers must be nullopt, not "". The written offset is kept: 09:00 at +05:30
// stays 09:00 and is not turned into 03:30 UTC.
TEST(RawMessage, HeaderFieldsOfTheFixtures) {
  struct Case {
    std::string file, sender, recipients, subject;
    std::optional<std::string> sent_at, message_id, in_reply_to, references;
  } cases[] = {
      {"encoded_words.eml", "joao@example.pt", "ana@example.pt, bare@example.pt", "Notificação do tribunal",
       "2024-12-03T14:05:09-03:00", "abc.123@example.pt", "second@example.pt",
       "r1@example.pt r2@example.pt r3@example.pt"},
      {"last_headers.eml", "second@example.pt", "", "second", "2024-12-03T14:05:09Z", "plain-id@example.pt",
       std::nullopt, std::nullopt},
      {"groups.eml", "lead@example.pt", "n@example.pt, g1@example.pt, bare@example.pt", "groups",
       "2024-06-01T09:00:00+05:30", std::nullopt, std::nullopt, std::nullopt},
      {"no_from.eml", "unknown@local", "x@example.pt", "no from", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"charsets.eml", "a@example.pt", "b@example.pt", "charsets", "2024-03-04T10:00:00Z", std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ParsedMessage m = parse_fixture(c.file);
    EXPECT_EQ(m.sender, c.sender);
    EXPECT_EQ(m.recipients, c.recipients);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.sent_at, c.sent_at);
    EXPECT_EQ(m.message_id, c.message_id);
    EXPECT_EQ(m.in_reply_to, c.in_reply_to);
    EXPECT_EQ(m.references_header, c.references);
  }
}

TEST(RawMessage, BodiesAreValidUtf8WhateverTheCharset) {
  ParsedMessage m = parse_fixture("charsets.eml");
  EXPECT_EQ(m.body_text, "Caf\xC3\xA9 \xE2\x82\xAC") << "latin-1 label, windows-1252 bytes";
  // Fatal because the lines below index both entries.
  ASSERT_EQ(m.attachments.size(), 2u);
  EXPECT_EQ(m.attachments[0].filename, "nocharset.txt");
  EXPECT_EQ(m.attachments[0].bytes, "Ol\xC3\xA1 \xE2\x80\x9C" "aspas\xE2\x80\x9D");
  EXPECT_EQ(m.attachments[1].bytes, "\xE2\x82\xAC euro \xC3\xA0");
  EXPECT_EQ(m.attachments[1].mime_type, "text/plain");

  ParsedMessage e = parse_fixture("encoded_words.eml");
  EXPECT_EQ(e.body_text, "Ol\xC3\xA1.\r\n");
  ASSERT_TRUE(e.body_html);
  // A message whose HTML is made from its plain text still has body_html set, so the search looks
  // for the words and leaves the markup around them open.
  EXPECT_NE(e.body_html->find("Ol\xC3\xA1."), std::string::npos) << "plain text stands in for HTML";

  ParsedMessage h = parse_fixture("html_only.eml");
  EXPECT_EQ(h.body_text, "Hello there\nSecond");
  ASSERT_TRUE(h.body_html);
  EXPECT_NE(h.body_html->find("<b>there</b>"), std::string::npos);

  // With no well-formed character to speak for UTF-8, 0xFF and 0xFE are read as windows-1252 and
  // come out as C3 BF and C3 BE.
  EXPECT_EQ(text_to_utf8("\xFF\xFE", "utf-8"), "\xC3\xBF\xC3\xBE");
  EXPECT_EQ(text_to_utf8("\xE9t\xE9", "iso-8859-15"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(text_to_utf8("x\x81y", "no-such-charset"), "x\xC2\x81y");
}

TEST(RawMessage, AttachmentsInOrderWithDigestsAndHeaderRules) {
  ParsedMessage m = parse_fixture("attachments.eml");
  EXPECT_EQ(m.body_text, "plain body");
  EXPECT_EQ(m.body_html, "<p>html <b>body</b></p>");
  ASSERT_EQ(m.attachments.size(), 4u) << "the empty PDF is skipped";
  // The count of 12 covers the whole literal, control bytes included; change both together.
  const std::string png = std::string("\x89PNG\r\n\x1a\nfake", 12);

  const auto& inline_png = m.attachments[0];
  EXPECT_EQ(inline_png.filename, "from-type.png");
  EXPECT_EQ(inline_png.mime_type, "image/png");
  EXPECT_EQ(inline_png.disposition, "inline");
  EXPECT_EQ(inline_png.content_id, "img1@example.pt");
  EXPECT_EQ(inline_png.bytes, png);
  EXPECT_EQ(inline_png.sha256, sha(png));

  // Equal digests show this part repeats the first one's content, yet both stay in the list.
  const auto& upper = m.attachments[1];
  EXPECT_EQ(upper.filename, "attachment") << "parameter names are matched exactly";
  EXPECT_EQ(upper.mime_type, "application/octet-stream");
  EXPECT_EQ(upper.sha256, inline_png.sha256);
  EXPECT_FALSE(upper.content_id);

  const auto& last = m.attachments[2];
  EXPECT_EQ(last.filename, "last.bin");
  EXPECT_EQ(last.content_id, "c2@x");
  EXPECT_EQ(last.bytes, "same");

  const auto& nested = m.attachments[3];
  EXPECT_EQ(nested.mime_type, "message/rfc822");
  EXPECT_EQ(nested.disposition, "attachment");
  EXPECT_NE(nested.bytes.find("Subject: inner"), std::string::npos);
  EXPECT_NE(nested.bytes.find("inner body"), std::string::npos);
  EXPECT_EQ(nested.sha256.size(), 64u);
}

TEST(RawMessage, MessageIdentifiers) {
  EXPECT_EQ(message_ids(" <a@b> <c@d>"), (std::vector<std::string>{"a@b", "c@d"}));
  EXPECT_EQ(message_ids(" plain@id "), (std::vector<std::string>{"plain@id"}));
  EXPECT_TRUE(message_ids("  ").empty());
  auto empty = parse_raw_message("");
  // Empty input may be read as a blank record or refused, but the fallback sender and the error
  // text are fixed for either choice.
  if (empty) {
    EXPECT_EQ(empty->sender, "unknown@local");
    EXPECT_TRUE(empty->attachments.empty());
  } else {
    EXPECT_EQ(empty.error(), "unreadable message");
  }
}
