#pragma once
// The small rules both mail transports and the mail commands apply: the sync start date,
// the IMAP search criteria and the Graph received-date bound derived from it, the default
// selection of a listed folder, and the per-account run gate.
#include "common/sync.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorvane::email {

inline constexpr std::string_view kSyncDateError = "sync date must be YYYY-MM-DD";
inline constexpr std::string_view kRunGateFailure = "email run gate";

struct SyncDate {
  std::int32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  bool operator==(const SyncDate&) const = default;
};

// What a UID SEARCH asks for: the messages whose date is on or after `since` (SINCE), of
// the UIDs from `from_uid` on (UID n:*); neither: all of them (ALL).
struct ImapSearchCriteria {
  std::optional<SyncDate> since;
  std::optional<std::uint32_t> from_uid;
  bool operator==(const ImapSearchCriteria&) const = default;
};

// Year 1970 to 9999, month 1 to 12, day within the (Gregorian) month.
bool is_valid_ymd(std::int32_t year, std::uint32_t month, std::uint32_t day);
// Exactly three "-"-separated pieces, each an optional "+" and ASCII digits.
std::expected<SyncDate, std::string> parse_sync_date(std::string_view text);
// Absent or blank: absent; else the "YYYY-MM-DD" normal form.
std::expected<std::optional<std::string>, std::string> normalize_sync_since(const std::optional<std::string>& text);
// The criteria of the sync start date: absent or blank, every message.
std::expected<ImapSearchCriteria, std::string> imap_search_criteria(const std::optional<std::string>& sync_since);
// Compares the first ten bytes of the received time with the date, as bytes.
bool received_on_or_after(std::string_view received, std::string_view since);
// False for folders flagged junk or trash and for the known junk and trash leaf names.
bool folder_selected_by_default(std::string_view name, bool junk, bool trash);


using RunGate = common::PoisonMutex<std::set<std::string>>;
// True when the id was not running and now is. A poisoned gate fails with "email run gate".
std::expected<bool, std::string> try_acquire_run_gate(RunGate& gate, std::string_view account_id);
std::expected<void, std::string> release_run_gate(RunGate& gate, std::string_view account_id);

}  // namespace quorvane::email
