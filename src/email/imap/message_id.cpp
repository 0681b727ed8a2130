/*
 * Builds and reads the text form of an IMAP message id. Writing appends the folder, the
 * UIDVALIDITY and the UID between two fixed marks; reading strips the same pieces from the end, so
 * "INBOX;UIDVALIDITY=7/;UID=42" loses 42, then the mark, then 7, then the other mark, and INBOX is
 * left. Both directions share the mark constants, so changing one makes ids that are already
 * stored unreadable.
 */
#include "email/imap/message_id.hpp"

namespace quorvane::email {
namespace {
constexpr std::string_view kValidityMark = ";UIDVALIDITY=";
constexpr std::string_view kUidMark = "/;UID=";
constexpr std::size_t kMostDigits = 10;  // 2^32-1, the largest UID or UIDVALIDITY, has 10

// The run of ASCII digits that ends `text` (1 to kMostDigits of them) and its value;
// nullopt when there is none or it is longer.
struct Tail {
  std::uint64_t value = 0;
  std::size_t length = 0;
};
std::optional<Tail> digits_at_end(std::string_view text) {
  std::size_t n = 0;
  // The scan may count one digit past the limit, so a run of 11 or more stops at n = 11 and is
  // refused below instead of being cut to its last 10. Ten digits cannot overflow the 64-bit
  // value.
  while (n < text.size() && n <= kMostDigits && text[text.size() - 1 - n] >= '0' && text[text.size() - 1 - n] <= '9')
    ++n;
  if (n == 0 || n > kMostDigits) return std::nullopt;
  Tail tail{0, n};
  for (char c : text.substr(text.size() - n)) tail.value = tail.value * 10 + static_cast<std::uint64_t>(c - '0');
  return tail;
}
}  // namespace

std::string ImapMessageId::prefix(std::string_view folder, std::int64_t uid_validity) {
  std::string out(folder);
  out += kValidityMark;
  out += std::to_string(uid_validity);
  out += kUidMark;
  return out;
}

std::optional<ImapMessageId> ImapMessageId::parse(std::string_view text) {
  const auto uid = digits_at_end(text);
  if (!uid || uid->value > UINT32_MAX) return std::nullopt;
  text.remove_suffix(uid->length);
  if (!text.ends_with(kUidMark)) return std::nullopt;
  text.remove_suffix(kUidMark.size());
  const auto validity = digits_at_end(text);
  if (!validity) return std::nullopt;
  text.remove_suffix(validity->length);
  if (!text.ends_with(kValidityMark)) return std::nullopt;
  text.remove_suffix(kValidityMark.size());
  return ImapMessageId{std::string(text), static_cast<std::int64_t>(validity->value), static_cast<std::uint32_t>(uid->value)};
}

std::string ImapMessageId::to_string() const { return prefix(folder, uid_validity) + std::to_string(uid); }

}  // namespace quorvane::email
