/*
 * Feeds raw mail to the parser and pins what comes out: header fields, body text and HTML,
 * attachments with their digests, and the warnings given when a bound cuts something. Stored
 * messages go through parse_fixture, while others are built in place from strings; both end in
 * parse_raw_message, whose record is compared with literal values. The steps beneath it,
 * text_to_utf8, decode_header_text, render_header_date and message_ids, are also driven directly
 * with their input. Many expected strings are written as UTF-8 byte escapes, so a wrong charset
 * shows up as different bytes. The tests share helpers but no changing state, so they can run in
 * any order.
 */
#include "email/mime/mime.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>
#include <glib.h>
#include <openssl/sha.h>

#include "common/text/base64.hpp"
#include "common/text/hex.hpp"

namespace mime_test {

using namespace quorvane;

using namespace quorvane::email;

namespace {

// Checks here are EXPECT, not ASSERT, because a fatal assertion needs a function that returns
// void. When parsing fails the caller gets a default record instead of a dereferenced empty
// result, so the test goes on and reports its own mismatches after the failure noted here.
ParsedMessage parse_fixture(const std::string& name) {
  std::string raw = testsupport::fixture("email/" + name);
  EXPECT_FALSE(raw.empty()) << name;
  auto m = parse_raw_message(raw);
  EXPECT_TRUE(m) << name;
  return m ? *m : ParsedMessage{};
}

// The digest is worked out with OpenSSL directly, so the parser's own sha256 field is checked
// against a separate computation. The 32 digest bytes become 64 lower-case hex digits.
std::string sha(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return common::hex_lower(std::span<const std::uint8_t>(d, sizeof d));
}

}  // namespace

// A header that yields nothing shows up in two ways: the optional fields are nullopt, which does
// not compare equal to an empty string, while sender falls back to "unknown@local" and recipients
// to "". Address lists come out as bare addresses joined with ", ", without display names.
TEST(RawMessage, HeaderFieldsOfTheFixtures) {
  struct Case {
    std::string file, sender, recipients, subject;
    // `references` is one string, its ids stripped of angle brackets and joined with single
    // spaces.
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

// The first body is labelled Latin-1 but read as windows-1252, where byte 0x80 is the euro sign;
// strict Latin-1 would give a control character there. Attached text is expected as UTF-8 too, so
// `bytes` of a text attachment is compared after conversion.
TEST(RawMessage, BodiesAreValidUtf8WhateverTheCharset) {
  ParsedMessage m = parse_fixture("charsets.eml");
  EXPECT_EQ(m.body_text, "Caf\xC3\xA9 \xE2\x82\xAC") << "latin-1 label, windows-1252 bytes";
  ASSERT_EQ(m.attachments.size(), 2u);
  EXPECT_EQ(m.attachments[0].filename, "nocharset.txt");
  // The literal is split after \x9C because a hex escape takes as many hex digits as follow, and
  // the "a" of "aspas" would be read as one of them.
  EXPECT_EQ(m.attachments[0].bytes, "Ol\xC3\xA1 \xE2\x80\x9C" "aspas\xE2\x80\x9D");
  EXPECT_EQ(m.attachments[1].bytes, "\xE2\x82\xAC euro \xC3\xA0");
  EXPECT_EQ(m.attachments[1].mime_type, "text/plain");

  ParsedMessage e = parse_fixture("encoded_words.eml");
  EXPECT_EQ(e.body_text, "Ol\xC3\xA1.\r\n");
  ASSERT_TRUE(e.body_html);
  EXPECT_NE(e.body_html->find("Ol\xC3\xA1."), std::string::npos) << "plain text stands in for HTML";

  // With HTML as the source, the text is derived from it: the tags are gone from body_text and a
  // line break parts the two pieces, while body_html keeps its markup.
  ParsedMessage h = parse_fixture("html_only.eml");
  EXPECT_EQ(h.body_text, "Hello there\nSecond");
  ASSERT_TRUE(h.body_html);
  EXPECT_NE(h.body_html->find("<b>there</b>"), std::string::npos);

  // Neither byte is well formed as UTF-8, so the label is set aside and both are read as
  // windows-1252: 0xFF becomes C3 BF and 0xFE becomes C3 BE. In the last check 0x81, which
  // windows-1252 leaves undefined, is carried over as U+0081, C2 81.
  EXPECT_EQ(text_to_utf8("\xFF\xFE", "utf-8"), "\xC3\xBF\xC3\xBE");
  EXPECT_EQ(text_to_utf8("\xE9t\xE9", "iso-8859-15"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(text_to_utf8("x\x81y", "no-such-charset"), "x\xC2\x81y");
}

TEST(RawMessage, AttachmentsInOrderWithDigestsAndHeaderRules) {
  ParsedMessage m = parse_fixture("attachments.eml");
  EXPECT_EQ(m.body_text, "plain body");
  EXPECT_EQ(m.body_html, "<p>html <b>body</b></p>");
  ASSERT_EQ(m.attachments.size(), 4u) << "the empty PDF is skipped";
  // The length is given by hand and has to follow the literal: 0x89, "PNG", CR LF, 0x1A, LF and
  // "fake" make 1 + 3 + 2 + 1 + 1 + 4 = 12 bytes.
  const std::string png = std::string("\x89PNG\r\n\x1a\nfake", 12);

  const auto& inline_png = m.attachments[0];
  EXPECT_EQ(inline_png.filename, "from-type.png");
  EXPECT_EQ(inline_png.mime_type, "image/png");
  EXPECT_EQ(inline_png.disposition, "inline");
  EXPECT_EQ(inline_png.content_id, "img1@example.pt");
  EXPECT_EQ(inline_png.bytes, png);
  EXPECT_EQ(inline_png.sha256, sha(png));

  // This part holds the same bytes as the first, as the equal digests show, and is still listed on
  // its own: repeated content is not merged. With no usable name parameter the file name falls
  // back to "attachment".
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
  // Substrings are enough here; that an attached message keeps its exact bytes is pinned by
  // AttachedMessagesKeepTheirBytesAsTheyStand.
  EXPECT_NE(nested.bytes.find("Subject: inner"), std::string::npos);
  EXPECT_NE(nested.bytes.find("inner body"), std::string::npos);
  EXPECT_EQ(nested.sha256.size(), 64u);
}

// Ids in angle brackets are collected in order without the brackets. A value with no brackets is
// taken whole after trimming, and blank input gives an empty list, not a list holding an empty id.
TEST(RawMessage, MessageIdentifiers) {
  EXPECT_EQ(message_ids(" <a@b> <c@d>"), (std::vector<std::string>{"a@b", "c@d"}));
  EXPECT_EQ(message_ids(" plain@id "), (std::vector<std::string>{"plain@id"}));
  EXPECT_TRUE(message_ids("  ").empty());
  auto empty = parse_raw_message("");
  // Either outcome is accepted for zero bytes of input: a record with the fallback sender and no
  // attachments, or the "unreadable message" error. Nothing in between passes.
  if (empty) {
    EXPECT_EQ(empty->sender, "unknown@local");
    EXPECT_TRUE(empty->attachments.empty());
  } else {
    EXPECT_EQ(empty.error(), "unreadable message");
  }
}

namespace {
// A message of header lines and a body, lines joined with CRLF.
std::string message_of(std::initializer_list<std::string> headers, const std::string& body = "body\r\n") {
  // Each header line gets its CRLF, then one empty line ends the header block. The body is added
  // as it stands, so a caller that needs a final line end has to supply it.
  std::string out;
  for (const auto& h : headers) out += h + "\r\n";
  return out + "\r\n" + body;
}

// Attachment bytes are left out on purpose of the check, since they may be binary, and so are the
// warnings. An absent optional counts as valid.
bool all_text_is_utf8(const ParsedMessage& m) {
  // The explicit length matters: g_utf8_validate then also refuses a NUL inside the string, where
  // a length of -1 would stop at the NUL and pass what follows unread.
  auto ok = [](const std::string& s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); };
  auto opt = [&](const std::optional<std::string>& s) { return !s || ok(*s); };
  bool good = ok(m.sender) && ok(m.recipients) && ok(m.subject) && ok(m.body_text) && opt(m.body_html) &&
              opt(m.message_id) && opt(m.sent_at) && opt(m.in_reply_to) && opt(m.references_header);
  for (const auto& a : m.attachments)
    good = good && ok(a.filename) && ok(a.mime_type) && opt(a.disposition) && opt(a.content_id) && ok(a.sha256);
  return good;
}
}  // namespace

// Stray 8-bit bytes are put where a header should be ASCII: ids, the media type, the disposition
// and the content id. Each is expected back as valid UTF-8 with its character kept, for example
// 0xE9 as C3 A9, instead of being dropped or replaced.
TEST(RawMessage, BytesThatAreNotUtf8NeverReachTheRecordAsSuch) {
  ParsedMessage m = parse_fixture("bad_bytes_in_ids.eml");
  EXPECT_TRUE(all_text_is_utf8(m));
  EXPECT_EQ(m.message_id, "caf\xC3\xA9.1@example.pt") << "a lone Latin-1 byte reads as windows-1252";
  EXPECT_EQ(m.in_reply_to, "ol\xC3\xA1@example.pt");
  EXPECT_EQ(m.references_header, "r1@example.pt a\xC3\xA7\xC3\xA3o@example.pt");
  ASSERT_EQ(m.attachments.size(), 1u);
  // Split before "dula" because "d" is a hex digit and would join the escape; the content id below
  // is split for the same reason.
  EXPECT_EQ(m.attachments[0].mime_type, "application/x-c\xC3\xA9" "dula");
  EXPECT_EQ(m.attachments[0].disposition, "anex\xC3\xA9");
  EXPECT_EQ(m.attachments[0].content_id, "c\xC3\xA9" "d@example.pt");
  EXPECT_EQ(m.attachments[0].filename, "doc.bin");
}

// An ill-formed sequence is counted as one however many bytes it has. E2 82 alone loses 1 to 0 and
// is read as windows-1252, giving two characters; beside one good euro sign it ties 1 to 1, so the
// text stays UTF-8 and the two bytes become a single U+FFFD.
TEST(RawMessage, TextThatIsNotValidUtf8) {
  // Kept as UTF-8 with U+FFFD for each ill-formed sequence unless those outnumber the
  // well-formed characters above U+007F; then the whole text is windows-1252.
  struct Case {
    // A std::string made from a bare literal ends at the first NUL, so the row with a trailing NUL
    // passes its length: two escapes of three bytes, one two-byte character and the NUL make 9.
    std::string bytes, charset, expected;
  } cases[] = {
      {"a\xC3\xA7\xC3\xA3o\xFF!", "utf-8", "a\xC3\xA7\xC3\xA3o\xEF\xBF\xBD!"},     // 2 good, 1 bad
      {"\xC3\xA9\xE9", "UTF-8", "\xC3\xA9\xEF\xBF\xBD"},                            // 1 good, 1 bad: a tie keeps UTF-8
      {"\xE7\xE3o \xC3\xA9", "utf-8", "\xC3\xA7\xC3\xA3o \xC3\x83\xC2\xA9"},        // 2 bad, 1 good: windows-1252
      {"caf\xE9", "", "caf\xC3\xA9"},                                               // no charset, Latin-1 bytes
      {"\xE2\x82", "utf-8", "\xC3\xA2\xE2\x80\x9A"},                                // a truncated sequence alone
      {"ok \xE2\x82\xAC \xE2\x82", "utf-8", "ok \xE2\x82\xAC \xEF\xBF\xBD"},        // ... beside a good one
      {"\xE9t\xE9", "iso-8859-15", "\xC3\xA9t\xC3\xA9"},                            // other charsets: iconv
      {"\x80 \xE0", "windows-1252", "\xE2\x82\xAC \xC3\xA0"},
      {"\xC3\xA9", "latin1", "\xC3\xA9"},                                            // a Latin-1 label on UTF-8
      {"x\x81y", "no-such-charset", "x\xC2\x81y"},
      {"\x1B$B$3$s$K$A$O\x1B(B", "iso-2022-jp", "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF"},
      // Japanese mail's vendor characters (NEC row 13, NEC-selected IBM rows), which
      // iconv's strict tables refuse; what cannot be decoded is replaced where it stands.
      {"\x1B$B-!-b\x1B(B 1", "ISO-2022-JP", "①№ 1"},
      {"\x1B$By!\x1B(B", "iso-2022-jp", "纊"},
      {"\x1B$B$3\x1B(B\xFF\x1B$B$s\x1B(B", "iso-2022-jp", "こ\xEF\xBF\xBDん"},
      {"\x87\x40 \x82\xA0", "shift_jis", "① あ"},
      {std::string("\x1B$B$3\x1B(B\0", 9), "iso-2022-jp", "こ"},  // a NUL a conversion gives is dropped
  };
  for (const auto& c : cases) EXPECT_EQ(text_to_utf8(c.bytes, c.charset), c.expected) << c.bytes << " / " << c.charset;

  // The same rule through a whole message: three well-formed accented letters against one stray
  // byte, so the letters survive and the byte alone becomes U+FFFD.
  ParsedMessage m = parse_fixture("stray_byte.eml");
  EXPECT_EQ(m.body_text, "Notifica\xC3\xA7\xC3\xA3o da decis\xC3\xA3o\xEF\xBF\xBD: prazo de dez dias.\r\n");
}

// Payloads are decoded word by word, but neighbours in the same charset must be joined before
// conversion: "4oI=" gives E2 82 and "rA==" gives AC, and the euro sign appears when the three
// bytes meet. Words in different charsets cannot be joined that way. White space between two
// encoded words is dropped, so the space in "Olá mundo" comes from inside the second payload,
// "IG11bmRv".
TEST(RawMessage, EncodedWordsAreDecodedOneByOne) {
  struct Case {
    std::string raw, expected;
  } cases[] = {
      // A padded base64 word no longer swallows the words after it.
      {"=?UTF-8?B?T2zDoQ==?= =?UTF-8?B?IG11bmRv?= =?UTF-8?B?IGZpbQ==?=", "Ol\xC3\xA1 mundo fim"},
      {"=?utf-8?q?a?=\r\n =?utf-8?q?b?=", "ab"},                       // folding between words is dropped
      {"=?UTF-8?Q?a_b?= c =?UTF-8?Q?d?=", "a b c d"},                  // text between words stays
      {"x =?ISO-8859-1?Q?caf=E9?= y", "x caf\xC3\xA9 y"},
      {"=?UTF-8?B?4oI=?= =?UTF-8?B?rA==?=", "\xE2\x82\xAC"},          // a character split between two words
      {"=?ISO-8859-1?Q?=E9?= =?UTF-8?Q?=C3=A9?=", "\xC3\xA9\xC3\xA9"},  // two charsets, each converted alone
      {"=?utf-8*pt?Q?ol=C3=A1?=", "ol\xC3\xA1"},                        // RFC 2231 language suffix
      {"=?UTF-8?X?abc?= =?UTF-8?Q?", "=?UTF-8?X?abc?= =?UTF-8?Q?"},      // not encoded words: left as written
      {"plain caf\xE9", "plain caf\xC3\xA9"},                            // raw 8-bit text
      {"=?no-such?Q?x=E9?=", "x\xC3\xA9"},
      {"=?ISO-2022-JP?B?GyRCJDMkcxsoQgA=?=", "こん"},                    // the payload ends in NUL
      {"=?ISO-2022-JP?B?GyRCLSEbKEI=?= =?ISO-2022-JP?B?GyRCJDMbKEI=?=", "①こ"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_header_text(c.raw), c.expected) << c.raw;

  // The padded words have to survive the full parse as well, both in the subject and in an
  // attachment's file name.
  ParsedMessage m = parse_fixture("padded_encoded_words.eml");
  EXPECT_EQ(m.subject, "Ol\xC3\xA1 mundo fim");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].filename, "Cita\xC3\xA7\xC3\xA3o judicial.pdf") << "a file name made of encoded words";
}

// The clock time and offset are kept as written, not shifted to UTC; a zero offset is rendered as
// "Z". Short years are widened: 24 gives 2024, 99 gives 1999, and 124 is added to 1900 to give
// 2024. Leap years follow the century rule, so 29 February exists in 2000 but not in 1900.
TEST(RawMessage, DatesRenderTheNumbersAsWritten) {
  struct Case {
    std::string value;
    // nullopt means no date at all. Missing seconds become 00 and a missing zone becomes "Z", but
    // a field that is out of range or malformed refuses the whole value; it is not clamped or
    // filled in.
    std::optional<std::string> expected;
  } cases[] = {
      {"Tue, 03 Dec 2024 14:05:09 -0300", "2024-12-03T14:05:09-03:00"},
      {"3 Dec 2024 14:05:09 +0000", "2024-12-03T14:05:09Z"},
      {"3 Dec 2024 14:05:09 -0000", "2024-12-03T14:05:09Z"},
      {"01 Jan 2001 00:01 +0000", "2001-01-01T00:01:00Z"},             // no seconds
      {"01 Jan 2001 00:01+0000", "2001-01-01T00:01:00Z"},              // ... and the zone right after
      {"Mon, 1 Jan 2001 0:01 -0330", "2001-01-01T00:01:00-03:30"},
      {"6 Jun 2024 09:00:00 +0530 (IST)", "2024-06-06T09:00:00+05:30"},
      {"Thursday, 6 June 2024 09:00:00 +01:00", "2024-06-06T09:00:00+01:00"},
      {"6 jun 24 9:00:00 EDT", "2024-06-06T09:00:00-04:00"},          // two-digit year, named zone
      {"6 Jun 99 09:00:00 GMT", "1999-06-06T09:00:00Z"},
      {"6 Jun 124 09:00:00 +0000", "2024-06-06T09:00:00Z"},           // three-digit year
      {"6 Jun 2024 09:00:00 CEST", "2024-06-06T09:00:00Z"},           // unknown zone name: as -0000
      {"6 Jun 2024 09:00:00", "2024-06-06T09:00:00Z"},                 // no zone
      {"(sent) 6 (June) Jun 2024 09:00:00 +0100 (BST)", "2024-06-06T09:00:00+01:00"},
      {"29 Feb 2024 23:59:59 +2359", "2024-02-29T23:59:59+23:59"},    // the last of each range
      // An impossible date is no date (Python's reading refuses each of these too).
      {"31 Feb 2024 23:59:60 +2400", std::nullopt},
      {"Tue, 3 Dec 2024 59:05:09 +0000", std::nullopt},
      {"Tue, 3 Dec 2024 25:61:99 +0000", std::nullopt},
      {"3 Dec 2024 10:60:00 +0000", std::nullopt},
      {"3 Dec 2024 23:59:60 +0000", std::nullopt},                   // a leap second
      {"29 Feb 2023 10:00:00 +0000", std::nullopt},
      {"29 Feb 1900 10:00:00 +0000", std::nullopt},
      {"29 Feb 2000 10:00:00 +0000", "2000-02-29T10:00:00Z"},
      {"0 Dec 2024 10:00:00 +0000", std::nullopt},
      {"31 Apr 2024 10:00:00 +0000", std::nullopt},
      {"3 Dec 2024 10:00:00 +2400", std::nullopt},
      {"3 Dec 2024 10:00:00 -0060", std::nullopt},
      {"6 Jun 10000 09:00:00 +0000", "10000-06-06T09:00:00Z"},
      {"6 Jun 0999 09:00:00 +0000", "0999-06-06T09:00:00Z"},
      {"6 Jun 2024 14.05.09 +0000", std::nullopt},                     // not a time: no date, not midnight
      {"6 Jun 2024 14:05:09.5 +0000", std::nullopt},
      {"2024-06-06T09:00:00Z", std::nullopt},
      {"Jun 6 2024 09:00:00 +0000", "2024-06-06T09:00:00Z"},            // month first
      {"Thu Jun  6 09:00:01 2024", "2024-06-06T09:00:01Z"},             // the C library's form
      {"Thu, Jun 6 2024 9:00 -0700", "2024-06-06T09:00:00-07:00"},
      {"Jun 2024 09:00:00 +0000", std::nullopt},
      {"Someday, 6 Jun 2024 09:00:00 +0000", std::nullopt},
      {"6 Jun 2024 09:00:00 +05", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(render_header_date(c.value), c.expected) << c.value;

  // The value without seconds once more, this time taken from the Date header of a parsed message.
  EXPECT_EQ(parse_fixture("date_without_seconds.eml").sent_at, "2001-01-01T00:01:00Z");
}

TEST(RawMessage, SenderAndRecipientsNeedAnEmailAddress) {
  struct Case {
    std::string from, to, sender, recipients;
  } cases[] = {
      {"\"Tribunal Judicial\"", "Ana Silva", "unknown@local", ""},
      {"Tribunal", "\"Ana\", bare@example.pt", "unknown@local", "bare@example.pt"},
      {"Tribunal <>", "Ana <ana@example.pt>", "unknown@local", "ana@example.pt"},
      {"Joana <joana@example.pt>, b@example.pt", "", "joana@example.pt", ""},
      {"empty:; team: lead@example.pt;", "g: ; n@example.pt", "lead@example.pt", "n@example.pt"},
  };
  for (const auto& c : cases) {
    auto m = parse_raw_message(message_of({"From: " + c.from, "To: " + c.to}));
    // Fatal, because the lines below dereference the result; it ends the test, so later rows are
    // not tried.
    ASSERT_TRUE(m) << c.from;
    EXPECT_EQ(m->sender, c.sender) << c.from;
    EXPECT_EQ(m->recipients, c.recipients) << c.to;
  }
  EXPECT_EQ(parse_fixture("display_name_sender.eml").sender, "unknown@local");
}

// An attached message must come out byte for byte, since its digest is taken over those bytes.
// Parsing it and writing it out again could change folding, spacing or line ends and so give
// another digest.
TEST(RawMessage, AttachedMessagesKeepTheirBytesAsTheyStand) {
  const std::string fwd = testsupport::fixture("email/attached_message.eml");
  // The three spaces, the folded subject, the bare LF line ends and the missing last line end are
  // each something a rewrite would tidy away. The first row's fixture has to carry exactly this
  // text, so a change here needs one there.
  const std::string inner = "From: inner@example.pt\nSubject:   inner,\n  folded\n\ninner body\nlast line without a line end";
  // The line "--BB1" begins with the outer delimiter "--BB", so matching delimiters by prefix
  // would end the attached message too early. This text ends in CRLF and the row adds another
  // before "--BB--": the added one belongs to the delimiter, the text's own is part of the
  // expected bytes.
  const std::string nested_multipart =
      "From: n@example.pt\r\nContent-Type: multipart/mixed; boundary=\"BB1\"\r\n\r\n--BB1\r\n\r\ninner\r\n--BB1--\r\n"
      "epilogue\r\n";
  struct Case {
    std::string what, raw, expected;
  } cases[] = {
      {"LF lines, no last line end", fwd, inner},
      {"an inner boundary that starts with the outer one",
       "Content-Type: multipart/mixed; boundary=BB\r\n\r\n--BB\r\nContent-Type: message/rfc822\r\n\r\n" +
           nested_multipart + "\r\n--BB--\r\n",
       nested_multipart},
      {"the whole body is the attached message", "Content-Type: message/rfc822\r\n\r\n" + inner, inner},
      {"no closing boundary", "Content-Type: multipart/mixed; boundary=BB\r\n\r\n--BB\r\nContent-Type: message/rfc822\r\n\r\n" + inner,
       inner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = parse_raw_message(c.raw);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->attachments.size(), 1u);
    EXPECT_EQ(m->attachments[0].mime_type, "message/rfc822");
    EXPECT_EQ(m->attachments[0].bytes, c.expected);
    EXPECT_EQ(m->attachments[0].sha256, sha(c.expected));
  }
}

// The first plain part and the first HTML part become the bodies. A later text part is an
// attachment if it has a file name, even when its disposition is inline, and is left out if it has
// none.
TEST(RawMessage, NamedTextPartsAfterTheFirstAreAttachments) {
  ParsedMessage m = parse_fixture("named_text_parts.eml");
  EXPECT_EQ(m.body_text, "the body");
  EXPECT_EQ(m.body_html, "<p>the body</p>");
  ASSERT_EQ(m.attachments.size(), 2u) << "the unnamed second text part is neither body nor file";
  EXPECT_EQ(m.attachments[0].filename, "notes.txt");
  EXPECT_EQ(m.attachments[0].disposition, "inline");
  EXPECT_EQ(m.attachments[0].bytes, "notes");
  EXPECT_EQ(m.attachments[1].filename, "page.html");
  EXPECT_EQ(m.attachments[1].mime_type, "text/html");

  // The first text part stays the body even when it has a name.
  auto only = parse_raw_message(message_of(
      {"Content-Type: text/plain; charset=utf-8", "Content-Disposition: inline; filename=\"letter.txt\""}, "letter\r\n"));
  ASSERT_TRUE(only);
  EXPECT_EQ(only->body_text, "letter\r\n");
  EXPECT_TRUE(only->attachments.empty());
}

TEST(RawMessage, AMessageWithoutAHeaderBlockIsUnreadable) {
  std::string raw = testsupport::fixture("email/unreadable.eml");
  auto m = parse_raw_message(raw);
  // Fatal, so that error() is read from a result known to hold no message.
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "unreadable message");
}

TEST(RawMessage, DateCommentsEndingInAnEscapeAreNoDate) {
  // Found by fuzzing: a backslash as the last byte of an open comment.
  EXPECT_EQ(render_header_date("0( \xC3\xA9\\"), std::nullopt);
  // What stands before the open comment decides. Here day, month, year and time are complete, so
  // the unclosed comment is ignored and seconds and zone take their defaults; in the value above a
  // lone "0" is left, which is no date.
  EXPECT_EQ(render_header_date("6 Jun 2024 09:00 (a\\"), "2024-06-06T09:00:00Z");
}

// Oddities must not cost the rest of the message: with an impossible date, sent_at is nullopt
// while sender, subject and body are still read, and a blank line or a space ahead of the header
// does not hide the fields after it.
TEST(RawMessage, RealWorldShapesReadAsOtherReadersReadThem) {
  // Each as Python's email package (policy default) reads the same bytes, except where
  // noted: the header after a blank line (Python takes the whole message as a body
  // without header), the NEC characters of ISO-2022-JP (Python gives U+FFFD for them and
  // leaves such a Subject encoded) and the NUL that ends an encoded word (Python keeps it).
  struct Case {
    std::string file, sender, subject, body_text;
    std::optional<std::string> sent_at;
    std::vector<std::array<std::string, 3>> attachments;  // filename, mime_type, bytes
  } cases[] = {
      {"blank_line_before_header.eml", "tribunal@example.pt", "Notifica\xC3\xA7\xC3\xA3o", "Prazo de dez dias.\r\n",
       "2024-12-03T14:05:09Z", {}},
      {"space_before_header.eml", "tribunal@example.pt", "Notifica\xC3\xA7\xC3\xA3o", "Prazo de dez dias.\r\n",
       "2024-12-03T14:05:09Z", {}},
      {"iso2022jp_vendor.eml", "jp@example.jp", "①№こんにちは 1", "①№こんにちは abc\r\nこん def\r\n",
       "2024-12-03T14:05:09+09:00", {}},
      {"encoded_word_nul.eml", "jp@example.jp", "こんにちは", "こんにちは abc\r\n", "2024-12-03T14:05:09+09:00", {}},
      {"impossible_date.eml", "a@example.pt", "impossible date", "body\r\n", std::nullopt, {}},
      {"folded_quoted_name.eml", "a@example.pt", "folded name", "Segue em anexo.\r\n", std::nullopt,
       {{"Cita\xC3\xA7\xC3\xA3o do Tribunal Judicial da Comarca de Lisboa.pdf", "application/pdf", "%PDF"}}},
      {"no_subtype.eml", "a@example.pt", "no subtype", "Notifica\xC3\xA7\xC3\xA3o do tribunal.", std::nullopt,
       {{"dados.csv", "text/plain", "processo;prazo"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ParsedMessage m = parse_fixture(c.file);
    EXPECT_EQ(m.sender, c.sender);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.body_text, c.body_text);
    EXPECT_EQ(m.sent_at, c.sent_at);
    // Fatal because the loop below indexes both lists by the expected size and would read past the
    // end of a shorter one.
    ASSERT_EQ(m.attachments.size(), c.attachments.size());
    for (std::size_t i = 0; i < c.attachments.size(); ++i) {
      EXPECT_EQ(m.attachments[i].filename, c.attachments[i][0]);
      EXPECT_EQ(m.attachments[i].mime_type, c.attachments[i][1]);
      EXPECT_EQ(m.attachments[i].bytes, c.attachments[i][2]);
    }
    // None of these shapes loses content to a bound, so no warning may be raised for them.
    EXPECT_TRUE(m.warnings.empty());
  }
}

namespace {
// Reserving the full size up front lets inputs of hundreds of kilobytes be built without repeated
// reallocation. A count of 0 gives an empty string.
std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A multipart of `depth` levels, the innermost holding a text part.
std::string nested_multiparts(std::size_t depth) {
  // The outermost level starts with a text part, so a body is found above the bound however deep
  // the rest goes.
  std::string out = "From: a@example.pt\r\nSubject: deep parts\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n"
                    "--b0\r\nContent-Type: text/plain\r\n\r\nthe body\r\n";
  // Each pass opens a level inside the previous one: for a depth of 3, "--b0" introduces b1 and
  // "--b1" introduces b2. No level gets a closing delimiter, so the parser has to end them all at
  // the end of the input.
  for (std::size_t i = 1; i < depth; ++i)
    out += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(i) +
           "\"\r\n\r\n";
  // The PDF part goes into the last boundary opened, the deepest place there is. The depth must be
  // at least 1, since depth - 1 is unsigned and would wrap at 0.
  out += "--b" + std::to_string(depth - 1) + "\r\nContent-Type: application/pdf\r\n\r\ndeep file\r\n";
  return out;
}

// Matches a piece of the warning, so the wording around it can change without breaking the tests.
bool any_warning_has(const ParsedMessage& m, std::string_view text) {
  for (const auto& w : m.warnings)
    if (w.find(text) != std::string::npos) return true;
  return false;
}
}  // namespace

// Each pair of cases lies on either side of a bound: 80,000 and 400 nested elements against 512,
// 5,000 and 60 nested multiparts against 64. Past the bound the deep content is missing and a
// warning says so; within it nothing is lost and no warning appears.
TEST(RawMessage, HostileNestingIsReadUpToItsBoundAndKept) {
  const std::string html_head = "From: a@example.pt\r\nSubject: deep html\r\nContent-Type: text/html\r\n\r\n<p>start</p>";
  struct Case {
    std::string what, raw;
    std::string text_start;          // what the text holds
    std::optional<std::string> lost;  // what lies past the bound
    std::string warning;             // "" for none
  } cases[] = {
      // 80,000 nested <div> (400 KB): the text walk once recursed per level and ended
      // the process, on every run.
      {"HTML nested 80,000 deep", html_head + repeated("<div>", 80000) + "deep" + repeated("</div>", 80000),
       "start", "deep", "nests deeper than 512 elements"},
      {"formatting elements nested 30,000 deep", html_head + repeated("<b>", 30000) + "bold", "start", "bold",
       "nests deeper than 512 elements"},
      {"HTML nested 400 deep, within the bound", html_head + repeated("<div>", 400) + "inside" + repeated("</div>", 400),
       "start\ninside", std::nullopt, ""},
      // An HTML body with nothing in it: the reader, given no piece of it, ended the process.
      {"an empty HTML body", "From: a@example.pt\r\nSubject: empty\r\nContent-Type: text/html\r\n\r\n", "",
       std::nullopt, ""},
      {"an empty HTML part", "From: a@example.pt\r\nSubject: empty\r\nContent-Type: multipart/alternative; "
       "boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n\r\n--b--\r\n", "", std::nullopt, ""},
      {"multiparts nested 5,000 deep", nested_multiparts(5000), "the body", "deep file", "nested deeper than 64"},
      {"multiparts nested 60 deep, within the bound", nested_multiparts(60), "the body", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = parse_raw_message(c.raw);
    ASSERT_TRUE(m) << "a message past a bound is kept";
    // A failure prints the first 80 bytes and not the whole body, which may be large.
    EXPECT_TRUE(m->body_text.starts_with(c.text_start)) << m->body_text.substr(0, 80);
    if (c.lost) {
      // The text and the attachments are searched for the deep content; body_html is not, so this
      // says nothing about what the HTML keeps.
      EXPECT_EQ(m->body_text.find(*c.lost), std::string::npos);
      for (const auto& a : m->attachments) EXPECT_EQ(a.bytes.find(*c.lost), std::string::npos);
    } else {
      // The expected count is read off the input: a message built by nested_multiparts contains
      // "deep file" and must yield that one attachment, the HTML cases must yield none.
      EXPECT_EQ(m->attachments.size(), c.raw.find("deep file") == std::string::npos ? 0u : 1u);
    }
    if (c.warning.empty()) {
      // The streamed value is evaluated only on failure, and then the list has a first warning to
      // show. In the other branch a failure can also mean an empty list, hence the conditional
      // there.
      EXPECT_TRUE(m->warnings.empty()) << m->warnings.front();
    } else {
      EXPECT_TRUE(any_warning_has(*m, c.warning)) << (m->warnings.empty() ? "no warning" : m->warnings.front());
    }
  }
}

// Bodies over their limit are shortened, not refused. What is kept must be an unbroken start of
// the source, end on a whole character and come with exactly the warnings listed.
TEST(RawMessage, HugeBodiesAreCutAtTheirBoundsOnAWholeCharacter) {
  auto valid = [](const std::string& t) { return g_utf8_validate(t.data(), static_cast<gssize>(t.size()), nullptr); };
  // One repeat takes 7 bytes, which does not divide the limit: 149796 repeats fill 1048572 of
  // 1048576 bytes, and the 4 left end after the first byte of "ã". A cut at the plain byte count
  // would therefore leave invalid UTF-8.
  const std::string text = repeated("a\xC3\xA7\xC3\xA3o ", 400000);  // 3.2 MB of "ação "
  // Each line break turns into the 5 bytes of "<br>\n", so even the 1048576 that fit the text
  // limit would need 5242880 bytes of HTML, above the 4194304 allowed. That is why this case
  // expects two warnings.
  const std::string lines = std::string(3 << 20, '\n');
  std::string html = "<html><body>";
  while (html.size() < (std::size_t{6} << 20)) html += "<p>par\xC3\xA1grafo <b>negrito</b></p>\n";
  struct Case {
    std::string what, raw, body_source;  // the body's own text, of which the record keeps the start
    std::string html_unit;  // plain text: the escape its HTML repeats whole ("": none, the HTML holds the text)
    std::vector<std::string> warnings;
  } cases[] = {
      {"plain text of 3.2 MB", message_of({"Content-Type: text/plain; charset=utf-8"}, text), text,
       "", {"its text is cut at 1048576 bytes"}},
      {"plain text of 3.2 MB in base64",
       message_of({"Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: base64"},
                  common::base64_encode(text)),
       text, "", {"its text is cut at 1048576 bytes"}},
      {"plain text of 3 MB of line breaks", message_of({"Content-Type: text/plain"}, lines), lines, "<br>\n",
       {"the HTML made from its text is cut at 4194304 bytes", "its text is cut at 1048576 bytes"}},
      {"HTML of 6 MB", message_of({"Content-Type: text/html; charset=utf-8"}, html), html, "html",
       {"its HTML is cut at 4194304 bytes", "its text is read from the first 1048576 bytes of its HTML"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = parse_raw_message(c.raw);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->body_html);
    EXPECT_LE(m->body_text.size(), kMaxBodyTextBytes);
    // A floor as well as a ceiling, so that a cut which throws away nearly everything fails. It is
    // loose because text drawn from HTML is shorter than its source: a 33-byte line of this HTML
    // leaves 19 bytes.
    EXPECT_GT(m->body_text.size(), kMaxBodyTextBytes / 8);
    EXPECT_LE(m->body_html->size(), kMaxBodyHtmlBytes);
    EXPECT_TRUE(valid(m->body_text));
    EXPECT_TRUE(valid(*m->body_html));
    if (c.html_unit == "html") {
      // Compares against the source's start in place; a mismatch prints a small number instead of
      // megabytes of text.
      EXPECT_EQ(c.body_source.compare(0, m->body_html->size(), *m->body_html), 0) << "the HTML's start, as it is";
      EXPECT_TRUE(m->body_text.starts_with("par\xC3\xA1grafo negrito\n"));
    } else {
      EXPECT_EQ(c.body_source.compare(0, m->body_text.size(), m->body_text), 0) << "the text's start, as it is";
      ASSERT_TRUE(m->body_html->starts_with("<html><body>") && m->body_html->ends_with("</body></html>"));
      // Strips the wrapper put around plain text: 12 bytes of "<html><body>" in front and 14 of
      // "</body></html>" behind, 26 together.
      const std::string inner = m->body_html->substr(12, m->body_html->size() - 26);
      // The division rounds down, so a partial "<br>\n" at the end would make the rebuilt string
      // shorter than `inner` and the comparison fail.
      if (c.html_unit.empty()) EXPECT_TRUE(inner == m->body_text);
      else EXPECT_TRUE(inner == repeated(c.html_unit, inner.size() / c.html_unit.size())) << "never half of an escape";
    }
    // Comparing the count too catches a warning that no row asks for.
    EXPECT_EQ(m->warnings.size(), c.warnings.size());
    for (const auto& w : c.warnings) EXPECT_TRUE(any_warning_has(*m, w)) << w;
  }
}

}  // namespace mime_test
