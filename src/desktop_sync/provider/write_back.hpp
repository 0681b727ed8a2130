#pragma once
// Writing one journal record back to the file service: the folder made or the file written
// (or found unchanged), the record marked committed, the item made its in-sync placeholder,
// the record and its copy deleted; and the retry bookkeeping around each attempt.
#include "desktop_sync/api_records.hpp"
#include "desktop_sync/error.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/journal.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::desktop_sync {

// Failed attempts of one record and the moment before which it is not tried again.
struct RetryEntry {
  std::uint32_t attempts = 0;  // saturating
  std::chrono::steady_clock::time_point next_attempt{};
};
// By the record's operation (lower-case hyphenated text).
using RetryMap = std::map<std::string, RetryEntry>;

inline constexpr std::string_view kMovePending = "Desktop metadata move is pending";
inline constexpr std::string_view kProjectedPathOccupied = "Projected path is occupied";
inline constexpr std::string_view kNotListedYet = "Desktop written document is not listed yet";

// The wait after a failure when `previous` failures came before it: (2 << min(previous, 5)) units.
std::chrono::milliseconds retry_delay(std::uint32_t previous, std::chrono::milliseconds unit);
// A refusal that no retry can change: 400 to 499 other than 408 and 429.
bool blocks_job(const DesktopSyncError& error);

// One record offered to the file service, with its retry bookkeeping: skipped while it
// waits; on failure it waits longer each time, or is marked blocked when refused for good.
void run_journal_job(RetryMap& retries, SyncRootShared& shared, const std::filesystem::path& root,
                     const std::filesystem::path& record, Job& job);
// One attempt: the folder made or the file written (or found unchanged), the record
// marked committed, the item made an in-sync placeholder, the record and its copy deleted.
std::expected<void, DesktopSyncError> apply_journal_job(SyncRootShared& shared, const std::filesystem::path& root,
                                                        const std::filesystem::path& record, Job& job);
// The written item brought to where the service places it, made its in-sync placeholder
// (in sync only when the file is still what was sent) and entered in the catalogue.
std::expected<void, DesktopSyncError> update_written_item(SyncRootShared& shared, const Job& job, const Item& item,
                                                          const std::optional<Listing>& children);

}  // namespace app_lib::desktop_sync
