#pragma once
// A server folder offered to the web interface for selection. The IMAP listing and the
// Graph folder tree fill it; the mail commands write it as {"id","name","checked"}.
#include <string>

namespace quorvane::email {
struct MailboxFolder {
  std::string id;    // IMAP: the mailbox name as listed (modified UTF-7 kept); Graph: the folder id
  std::string name;  // IMAP: the id decoded from modified UTF-7; Graph: the folder's path
  bool checked = false;
  bool operator==(const MailboxFolder&) const = default;
};
}  // namespace quorvane::email
