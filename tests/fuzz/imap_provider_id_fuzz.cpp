// A stored message's provider message id, read back as an IMAP id (folder, UIDVALIDITY,
// UID): any text either reads as one whose text reads back the same, or as none; and any
// folder name with any numbers in bounds comes back whole from its text.
#include "email/imap/message_id.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvane::email::ImapMessageId;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto id = ImapMessageId::parse(text)) {
    if (!text.starts_with(id->folder)) __builtin_trap();
    if (id->uid_validity < 0 || id->uid_validity > 9'999'999'999) __builtin_trap();
    const std::string again = id->to_string();
    if (ImapMessageId::parse(again) != id) __builtin_trap();
    if (!again.starts_with(ImapMessageId::prefix(id->folder, id->uid_validity))) __builtin_trap();
    if (again.size() > text.size()) __builtin_trap();  // only zeros ahead of a number are dropped
  }
  // The first 12 bytes as the numbers, the rest as the folder.
  if (size < 12) return 0;
  std::uint64_t validity = 0;
  std::uint32_t uid = 0;
  std::memcpy(&validity, data, sizeof validity);
  std::memcpy(&uid, data + sizeof validity, sizeof uid);
  const ImapMessageId built{std::string(text.substr(12)), static_cast<std::int64_t>(validity % 10'000'000'000), uid};
  if (ImapMessageId::parse(built.to_string()) != built) __builtin_trap();
  return 0;
}
