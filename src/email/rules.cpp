/*
 * Parses and checks the sync start date, derives the IMAP search criteria from it, decides which
 * folders start out selected, and lets one run at a time claim an account. Both functions that
 * take the optional date text trim it and hand it to parse_sync_date, so they accept and refuse
 * the same input. The two run gate functions share one locked set of account ids, and a successful
 * acquire blocks that id until it is released.
 */
#include "email/rules.hpp"

#include "common/text/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <vector>

namespace quorvane::email {

namespace {
// Century years count only when divisible by 400: 2000 is a leap year, 2100 is not.
bool is_leap(std::int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// An optional "+" and one or more ASCII digits, nothing else.
template <class T>
std::optional<T> parse_piece(std::string_view piece) {
  // from_chars takes no leading plus, so one is dropped first. A lone "+" is then empty and
  // refused, and a second "+" fails the digit test.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  // Also keeps out a minus sign, which from_chars would accept for a signed T.
  for (char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Too many digits for T, such as 99999999999 for a 32-bit year, end here as an error instead of
  // a wrapped value.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// Fills with zeros on the left and never truncates: 7 at width 2 gives "07", 123 stays "123".
std::string pad(std::uint64_t value, std::size_t width) {
  std::string s = std::to_string(value);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

std::unexpected<std::string> date_error() { return std::unexpected(std::string(kSyncDateError)); }

// Entries must be lower case, because the leaf is lowered before an exact comparison. Accents are
// not stripped, so each spelling needs its own entry.
constexpr std::array<std::string_view, 15> kUnselectedLeaves = {
    "spam",          "junk",           "lixo",            "trash",           "deleted",
    "junk email",    "deleted items",  "lixo eletronico", "itens excluidos", "deleted messages",
    "lixo eletrónico", "itens eliminados", "itens excluídos", "correio nao solicitado", "correio não solicitado"};
}  // namespace

bool is_valid_ymd(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  // The month must be checked before the table lookup, which uses month - 1 as its index.
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static constexpr std::array<std::uint32_t, 12> kLengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::uint32_t length = kLengths[month - 1];
  if (month == 2 && is_leap(year)) length = 29;
  return day <= length;
}

std::expected<SyncDate, std::string> parse_sync_date(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto dash = text.find('-', start);
    pieces.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // An empty piece counts too, so "2024-01-05-" splits into four and is refused.
  if (pieces.size() != 3) return date_error();
  auto year = parse_piece<std::int32_t>(pieces[0]);
  auto month = parse_piece<std::uint32_t>(pieces[1]);
  auto day = parse_piece<std::uint32_t>(pieces[2]);
  if (!year || !month || !day || !is_valid_ymd(*year, *month, *day)) return date_error();
  return SyncDate{*year, *month, *day};
}

std::expected<std::optional<std::string>, std::string> normalize_sync_since(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>{};
  std::string trimmed = common::trim_unicode(*text);
  if (trimmed.empty()) return std::optional<std::string>{};
  auto date = parse_sync_date(trimmed);
  if (!date) return std::unexpected(date.error());
  // Rebuilt from the numbers, so "+2024-1-5" becomes "2024-01-05". The fixed width makes byte
  // order equal date order.
  return std::optional<std::string>(pad(static_cast<std::uint64_t>(date->year), 4) + "-" + pad(date->month, 2) + "-" +
                                    pad(date->day, 2));
}

std::expected<ImapSearchCriteria, std::string> imap_search_criteria(const std::optional<std::string>& sync_since) {
  if (!sync_since) return ImapSearchCriteria{};
  std::string trimmed = common::trim_unicode(*sync_since);
  if (trimmed.empty()) return ImapSearchCriteria{};
  auto date = parse_sync_date(trimmed);
  if (!date) return std::unexpected(date.error());
  return ImapSearchCriteria{.since = *date, .from_uid = std::nullopt};
}

bool received_on_or_after(std::string_view received, std::string_view since) {
  // A received time too short to hold a date passes the bound.
  if (received.size() < 10) return true;
  // string_view compares as unsigned bytes (char_traits<char>::compare is memcmp-based).
  return received.substr(0, 10).compare(since) >= 0;
}

bool folder_selected_by_default(std::string_view name, bool junk, bool trash) {
  if (junk || trash) return false;
  // Either separator ends a parent name: "INBOX/Spam" and "INBOX.Spam" both leave "Spam".
  auto cut = name.find_last_of("/.");
  std::string_view leaf = cut == std::string_view::npos ? name : name.substr(cut + 1);
  std::string normal = common::lower_unicode(common::trim_unicode(leaf));
  for (auto known : kUnselectedLeaves)
    if (normal == known) return false;
  return true;
}

std::expected<bool, std::string> try_acquire_run_gate(RunGate& gate, std::string_view account_id) {
  auto held = gate.lock();
  if (!held) return std::unexpected(std::string(kRunGateFailure));
  // Check and claim are one step under the lock: emplace reports false when the id is already in
  // the set.
  return (*held)->emplace(account_id).second;
}

std::expected<void, std::string> release_run_gate(RunGate& gate, std::string_view account_id) {
  auto held = gate.lock();
  if (!held) return std::unexpected(std::string(kRunGateFailure));
  auto it = (*held)->find(std::string(account_id));
  // Releasing an id that is not held changes nothing and still succeeds.
  if (it != (*held)->end()) (*held)->erase(it);
  return {};
}

}  // namespace quorvane::email
