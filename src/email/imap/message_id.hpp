#pragma once
// The provider message id of an IMAP message. A UID names a message only within one mailbox
// and one UIDVALIDITY, so the id carries both, in the manner of an IMAP URL:
// "<mailbox>;UIDVALIDITY=<v>/;UID=<uid>". The cache keeps it as that text (a Graph id
// beside it is other text); code that needs its parts reads them here, once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::email {

struct ImapMessageId {
  std::string folder;
  std::int64_t uid_validity = 0;
  std::uint32_t uid = 0;

  // The text every id of one folder under one UIDVALIDITY begins with; the UID's digits
  // follow it and nothing else.
  static std::string prefix(std::string_view folder, std::int64_t uid_validity);

  // Read from the right, so that a folder whose name holds ';', '/' or the marks themselves
  // reads back whole: the UID is the digits after the last "/;UID=", the UIDVALIDITY the
  // digits between that and the ";UIDVALIDITY=" before them, the folder what precedes.
  // Each number is 1 to 10 digits, the UID at most 2^32-1. Nullopt for any other text.
  // Constant work beyond copying the folder.
  static std::optional<ImapMessageId> parse(std::string_view text);

  std::string to_string() const;

  bool operator==(const ImapMessageId&) const = default;
};

}  // namespace quorvane::email
