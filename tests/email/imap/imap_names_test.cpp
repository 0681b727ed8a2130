// Folder names as a person reads them (modified UTF-7 decoded), the IMAP message ids the
// cache keeps, and which stored messages a folder's server listing still holds.
#include "email/imap/session.hpp"
#include "email/imap/fetch.hpp"
#include "email/imap/message_id.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

using namespace quorvane;

namespace quorvane::email {
// GoogleTest finds this printer by argument-dependent lookup, so it has to live in the namespace
// of ImapMessageId itself. The quotes around the folder keep an empty name or a leading space
// visible in a failure message.
void PrintTo(const ImapMessageId& id, std::ostream* os) { *os << '"' << id.folder << "\" " << id.uid_validity << ' ' << id.uid; }
}  // namespace quorvane::email

namespace imap_names_test {

namespace {
using namespace quorvane::email;

// In modified UTF-7, "&" opens a run of base64 over UTF-16 units and "-" closes it. "AO0" carries
// 18 bits: the first 16 are 0x00ED, the accented i, and the last two are zero padding. "&-" is a
// literal ampersand. An unclosed run or a character outside the alphabet leaves the whole name as
// it was sent, so a folder is still shown under some name.
TEST(ImapNames, ModifiedUtf7IsDecodedAndAnythingElseShownAsSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"INBOX", "INBOX"},
      {"Itens Exclu&AO0-dos", "Itens Exclu\u00eddos"},
      {"Lixo Eletr&APM-nico", "Lixo Eletr\u00f3nico"},
      {"Correio n&AOM-o solicitado", "Correio n\u00e3o solicitado"},
      {"INBOX/Pe&AOc-as processuais", "INBOX/Pe\u00e7as processuais"},
      {"Tom &- Jerry", "Tom & Jerry"},
      {"&ZeVnLIqe-", "\u65e5\u672c\u8a9e"},
      {" lead", " lead"},
      // Not modified UTF-7: shown as the server sent it.
      {"Caf\u00e9", "Caf\u00e9"},
      {"Broken &AO0", "Broken &AO0"},
      {"Bad &*-", "Bad &*-"},
      {"", ""},
  };
  for (const auto& [listed, shown] : cases) EXPECT_EQ(imap_display_name(listed), shown) << listed;
}

// The selection is given names already decoded, as a person would read them. "&AM0-" decodes to
// 0x00CD, the capital accented i, so the fourth name matches only if case is folded beyond ASCII.
// The third shows that a parent such as "INBOX/" does not hide the name behind it.
TEST(ImapNames, TheDefaultSelectionComparesTheDecodedName) {
  for (const char* junk : {"Itens Exclu&AO0-dos", "Lixo Eletr&APM-nico", "INBOX/Correio n&AOM-o solicitado",
                           "ITENS EXCLU&AM0-DOS"})
    EXPECT_FALSE(folder_selected_by_default(imap_display_name(junk), false, false)) << junk;
  // The counterpart: an accented name that is not on the unwanted side stays selected, so the
  // refusals above do not come merely from the accents.
  EXPECT_TRUE(folder_selected_by_default(imap_display_name("Pe&AOc-as"), false, false));
}

// A false result means the stored message is gone from the server, so it is given only for an id
// that clearly belongs to this folder. Ids of other folders and texts that do not parse come back
// as true.
TEST(ImapFolderHolds, OnlyIdsOfTheFolderUnderAnotherValidityOrMissingUidAreGone) {
  // The listing has gaps on purpose: UID 4 falls between listed ones and 10 lies above the
  // highest, and both count as gone.
  const FolderPresence inbox{"INBOX", 7, {3, 5, 9}};
  // With neither a validity nor UIDs, no id of this folder can match, so the one tried against it
  // is not held.
  const FolderPresence unlisted{"Old", std::nullopt, {}};
  struct Case {
    // Points at one of the two locals above, which outlive the table.
    const FolderPresence* presence;
    std::string id;
    bool held;
  };
  const Case cases[] = {
      {&inbox, ImapMessageId{"INBOX", 7, 5}.to_string(), true},
      {&inbox, ImapMessageId{"INBOX", 7, 4}.to_string(), false},
      {&inbox, ImapMessageId{"INBOX", 7, 10}.to_string(), false},
      {&inbox, ImapMessageId{"INBOX", 6, 5}.to_string(), false},  // the folder was made again
      {&inbox, ImapMessageId{"INBOX/Sub", 7, 4}.to_string(), true},  // another folder's id
      {&inbox, "INBOX;UIDVALIDITY=7/;UID=x", true},             // not an id of ours: not judged
      {&inbox, "INBOX;UIDVALIDITY=7/;UID=99999999999", true},
      {&inbox, "4", true},
      {&unlisted, ImapMessageId{"Old", 1, 1}.to_string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(imap_folder_holds(*c.presence, c.id), c.held) << c.id;
}

// Folder names may themselves contain the separators, so the fields are taken from the end. For
// "a/;UID=1;UIDVALIDITY=2/;UID=3" the last UID is 3, the validity before it is 2, and all that
// remains, "a/;UID=1", is the folder.
TEST(ImapMessageIds, ReadFromTheRightWithinTheBoundsAndBackToTheSameText) {
  struct Case {
    std::string text;
    std::optional<ImapMessageId> id;  // nullopt: no IMAP id
  };
  // The two numbers have different bounds. A UID must fit 32 bits, so 4294967295 is read and
  // 4294967296 is not, while a validity may be as large as 9999999999. Both stop at ten digits,
  // leading zeros included, and signs, spaces and empty numbers are refused.
  const Case cases[] = {
      {"INBOX;UIDVALIDITY=7/;UID=5", ImapMessageId{"INBOX", 7, 5}},
      {"Arquivo/2024;Casos;UIDVALIDITY=1/;UID=2", ImapMessageId{"Arquivo/2024;Casos", 1, 2}},
      {"a/;UID=1;UIDVALIDITY=2/;UID=3", ImapMessageId{"a/;UID=1", 2, 3}},
      {"x;UIDVALIDITY=1/;UID=2;UIDVALIDITY=3/;UID=4", ImapMessageId{"x;UIDVALIDITY=1/;UID=2", 3, 4}},
      {";UIDVALIDITY=1/;UID=0", ImapMessageId{"", 1, 0}},
      {"INBOX;UIDVALIDITY=4294967295/;UID=4294967295", ImapMessageId{"INBOX", 4294967295, 4294967295u}},
      {"INBOX;UIDVALIDITY=9999999999/;UID=1", ImapMessageId{"INBOX", 9999999999, 1}},
      {"INBOX;UIDVALIDITY=007/;UID=0000000005", ImapMessageId{"INBOX", 7, 5}},  // zeros ahead are read
      {"INBOX;UIDVALIDITY=7/;UID=4294967296", std::nullopt},                   // past the largest UID
      {"INBOX;UIDVALIDITY=7/;UID=99999999999", std::nullopt},                  // 11 digits
      {"INBOX;UIDVALIDITY=7/;UID=00000000005", std::nullopt},
      {"INBOX;UIDVALIDITY=12345678901/;UID=5", std::nullopt},
      {"INBOX;UIDVALIDITY=184467440737095516170/;UID=5", std::nullopt},  // would wrap 64 bits
      {"INBOX;UIDVALIDITY=7/;UID=", std::nullopt},
      {"INBOX;UIDVALIDITY=/;UID=5", std::nullopt},
      {"INBOX/;UID=5", std::nullopt},
      {"INBOX;UIDVALIDITY=7", std::nullopt},
      {"INBOX;UIDVALIDITY=7/;UID=x", std::nullopt},
      {"INBOX;UIDVALIDITY=7/;UID=+5", std::nullopt},
      {"INBOX;UIDVALIDITY=-7/;UID=5", std::nullopt},
      {"INBOX;UIDVALIDITY=7/;UID=5 ", std::nullopt},
      {"INBOX;UIDVALIDITY=7/;UID=5/;UID=6", std::nullopt},
      {"INBOX;uidvalidity=7/;uid=5", std::nullopt},
      {"AAMkAGI2TG93AAA=", std::nullopt},  // a Graph id
      {"4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto id = ImapMessageId::parse(c.text);
    EXPECT_EQ(id, c.id) << c.text;
    // A text that gives no id has nothing to write back, so the round-trip checks apply only to
    // parsed ids.
    if (!id) continue;
    EXPECT_EQ(ImapMessageId::parse(id->to_string()), id) << c.text;
    // The prefix must agree with what to_string writes, or looking up a folder's ids by prefix
    // would miss some.
    EXPECT_TRUE(id->to_string().starts_with(ImapMessageId::prefix(id->folder, id->uid_validity))) << c.text;
    // Leading zeros are lost when an id is written: "007" comes back as "7". Such texts are
    // compared only as parsed ids above, not character by character. The condition also leaves out
    // the row whose UID is plain 0.
    if (c.text.find(";UIDVALIDITY=0") == std::string::npos && c.text.find(";UID=0") == std::string::npos) {
      EXPECT_EQ(id->to_string(), c.text);
    }
  }
}

}  // namespace

}  // namespace imap_names_test
