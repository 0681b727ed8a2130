// An IMAP mailbox name as a server lists it: decoded for display, and read as the folder
// part of a stored message's id.
#include "common/text/utf8.hpp"
#include "email/imap/session.hpp"
#include "email/imap/fetch.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string shown = quorvane::email::imap_display_name(name);
  // A decoded name is UTF-8, and only modified UTF-7 (ASCII) is ever decoded.
  if (shown != name) {
    if (!common::utf8_valid(shown)) __builtin_trap();
    for (unsigned char c : name)
      if (c >= 0x80) __builtin_trap();
  }
  const quorvane::email::FolderPresence presence{"INBOX", 7, {1, 5, 9}};
  (void)quorvane::email::imap_folder_holds(presence, name);
  const quorvane::email::FolderPresence itself{std::string(name), 3, {2}};
  if (!quorvane::email::imap_folder_holds(itself, quorvane::email::ImapMessageId{std::string(name), 3, 2}.to_string())) __builtin_trap();
  if (quorvane::email::imap_folder_holds(itself, quorvane::email::ImapMessageId{std::string(name), 4, 2}.to_string())) __builtin_trap();
  return 0;
}
