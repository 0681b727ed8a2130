// Folder names as a person reads them (modified UTF-7 decoded), and which stored messages
// a folder's server listing still holds.
#include "email/imap.hpp"
#include "email/imap_fetch.hpp"

#include <gtest/gtest.h>

namespace {
using namespace app_lib::email;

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

TEST(ImapNames, TheDefaultSelectionComparesTheDecodedName) {
  for (const char* junk : {"Itens Exclu&AO0-dos", "Lixo Eletr&APM-nico", "INBOX/Correio n&AOM-o solicitado",
                           "ITENS EXCLU&AM0-DOS"})
    EXPECT_FALSE(folder_selected_by_default(imap_display_name(junk), false, false)) << junk;
  EXPECT_TRUE(folder_selected_by_default(imap_display_name("Pe&AOc-as"), false, false));
}

TEST(ImapFolderHolds, OnlyIdsOfTheFolderUnderAnotherValidityOrMissingUidAreGone) {
  const FolderPresence inbox{"INBOX", 7, {3, 5, 9}};
  const FolderPresence unlisted{"Old", std::nullopt, {}};
  struct Case {
    const FolderPresence* presence;
    std::string id;
    bool held;
  };
  const Case cases[] = {
      {&inbox, imap_provider_message_id("INBOX", 7, 5), true},
      {&inbox, imap_provider_message_id("INBOX", 7, 4), false},
      {&inbox, imap_provider_message_id("INBOX", 7, 10), false},
      {&inbox, imap_provider_message_id("INBOX", 6, 5), false},  // the folder was made again
      {&inbox, imap_provider_message_id("INBOX/Sub", 7, 4), true},  // another folder's id
      {&inbox, "INBOX;UIDVALIDITY=7/;UID=x", true},             // not an id of ours: not judged
      {&inbox, "INBOX;UIDVALIDITY=7/;UID=99999999999", true},
      {&inbox, "4", true},
      {&unlisted, imap_provider_message_id("Old", 1, 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(imap_folder_holds(*c.presence, c.id), c.held) << c.id;
}

}  // namespace
