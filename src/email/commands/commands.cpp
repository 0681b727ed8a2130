/*
 * Opens the mail cache on first use and turns account rows into the JSON the web interface
 * receives. ensure_cache_open fills a slot owned by its caller and takes no lock itself, so the
 * lock must already be held. The single view and the list share serialize_account_view, so a field
 * added there appears in both.
 */
#include "email/commands/commands.hpp"

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::email::commands {

std::expected<MailCache*, std::string> ensure_cache_open(std::shared_ptr<MailCache>& slot,
                                                         const shell::PathResolver& paths) {
  // The pointer is borrowed from the slot and is valid only while the slot keeps the cache.
  if (slot) return slot.get();
  auto folder = paths.app_data_dir();
  if (!folder) return std::unexpected(folder.error());
  // The mail of the firm's clients is the user's alone: the folder owner-only, and the
  // file created (or narrowed) to owner-only before SQLite opens it, whose journal files
  // then take the same mode.
  const auto file = *folder / std::string(kCacheFileName);
  if (auto made = common::create_private_dirs(*folder); !made) return std::unexpected(common::os_error_text(made.error()));
  ::chmod(folder->c_str(), 0700);
  // The mode given to open counts only when the file is created; fchmod covers one that already
  // exists.
  if (int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  auto opened = open_email_cache(file);
  if (!opened) return std::unexpected(opened.error().message);
  slot = std::move(*opened);
  return slot.get();
}

common::Json serialize_account_view(const AccountRow& row) {
  common::Json j = common::Json::object();
  j["id"] = row.id;
  j["provider"] = row.provider;
  j["address"] = row.address;
  j["intervalSecs"] = row.interval_secs;
  // Null tells the web interface that the account has never been synchronised.
  j["lastSyncAt"] = row.last_sync_at ? common::Json(*row.last_sync_at) : common::Json(nullptr);
  j["status"] = row.status;
  j["running"] = false;
  return j;
}

std::expected<common::Json, std::string> load_account_view(const shell::PathResolver& paths, EmailState& state,
                                                           std::string_view account_id) {
  auto row = find_account_row(paths, state, account_id);
  if (!row) return std::unexpected(row.error());
  return serialize_account_view(*row);
}

Reply email_list_accounts(const shell::PathResolver& paths, EmailState& state) {
  // The lock is held only while the rows are read; the JSON is built afterwards. Their order comes
  // from list_account_rows, as nothing is sorted here.
  auto rows = with_email_cache(paths, state, [](MailCache& db) { return list_account_rows(db); });
  if (!rows) return std::unexpected(rows.error());
  common::Json out = common::Json::array();
  for (const auto& row : *rows) out.push_back(serialize_account_view(row));
  return out;
}

}  // namespace quorvane::email::commands
