/*
 * Opens the mail cache on first use and carries out the account and synchronisation commands on
 * it. Apart from the opening itself, the functions reach the database through with_email_cache,
 * which lends them a MailCache and hands failures back as text. Account rows become JSON in
 * serialize_account_view, shared by the single view and the list, while the store functions write
 * what a run fetched and the record functions set the account's status afterwards.
 */
#include "email/commands.hpp"

#include "common/atomic_file.hpp"
#include "common/os_error.hpp"
#include "email/imap_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app_lib::email::commands {

std::expected<MailCache*, std::string> ensure_cache_open(std::shared_ptr<MailCache>& slot,
                                                         const shell::PathResolver& paths) {
  // Once the slot is filled, later calls return the same cache and touch no files. The slot keeps
  // the ownership, so the returned pointer is good only while the slot, or another shared_ptr to
  // the cache, holds it.
  if (slot) return slot.get();
  auto folder = paths.app_data_dir();
  if (!folder) return std::unexpected(folder.error());
  // The mail of the firm's clients is the user's alone: the folder owner-only, and the
  // file created (or narrowed) to owner-only before SQLite opens it, whose journal files
  // then take the same mode.
  const auto file = *folder / std::string(kCacheFileName);
  if (auto made = common::create_private_dirs(*folder); !made) return std::unexpected(common::os_error_text(made.error()));
  ::chmod(folder->c_str(), 0700);
  // The mode given to open applies only when the file is created; fchmod brings a file that
  // already existed down to 0600 as well.
  if (int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  auto opened = open_email_cache(file);
  if (!opened) return std::unexpected(opened.error().message);
  // The slot is filled only after a successful open, so after any failure above it stays empty and
  // the next call tries again from the start.
  slot = std::move(*opened);
  return slot.get();
}

common::Json serialize_account_view(const AccountRow& row) {
  common::Json j = common::Json::object();
  j["id"] = row.id;
  j["provider"] = row.provider;
  j["address"] = row.address;
  j["intervalSecs"] = row.interval_secs;
  // An account that has never been synchronised gets an explicit null, so the key is present in
  // every view.
  j["lastSyncAt"] = row.last_sync_at ? common::Json(*row.last_sync_at) : common::Json(nullptr);
  j["status"] = row.status;
  // The view is built from the stored row alone, which is why this is a fixed value and not a
  // report on a run in progress.
  j["running"] = false;
  return j;
}

std::expected<AccountRow, std::string> find_account_row(const shell::PathResolver& paths, EmailState& state,
                                                        std::string_view account_id) {
  auto rows = with_email_cache(paths, state, [](MailCache& db) { return list_account_rows(db); });
  if (!rows) return std::unexpected(rows.error());
  // Ids are compared exactly, so one that differs only in case is not found. The row is moved out
  // of a list that is about to be discarded.
  for (auto& row : *rows)
    if (row.id == account_id) return std::move(row);
  return std::unexpected(std::string(kMailboxNotFound));
}

std::expected<common::Json, std::string> load_account_view(const shell::PathResolver& paths, EmailState& state,
                                                           std::string_view account_id) {
  // An unknown id arrives here as the error kMailboxNotFound and is passed on as it is.
  auto row = find_account_row(paths, state, account_id);
  if (!row) return std::unexpected(row.error());
  return serialize_account_view(*row);
}

std::expected<std::vector<std::string>, std::string> load_selected_folder_ids(const shell::PathResolver& paths, EmailState& state,
                                                                             std::string_view account_id) {
  return with_email_cache(paths, state, [&](MailCache& db) { return list_account_folder_ids(db, account_id); });
}

std::expected<std::vector<FolderCursor>, std::string> load_folder_cursors(const shell::PathResolver& paths, EmailState& state,
                                                                         std::string_view account_id) {
  return with_email_cache(paths, state, [&](MailCache& db) { return list_folder_cursors(db, account_id); });
}

std::expected<std::vector<std::pair<std::string, FolderState>>, std::string> load_imap_folder_states(
    const shell::PathResolver& paths, EmailState& state, std::string_view account_id) {
  return with_email_cache(paths, state, [&](MailCache& db) { return list_folder_paths(db, account_id); });
}

std::expected<void, std::string> store_imap_batch(const shell::PathResolver& paths, EmailState& state,
                                                  std::string_view account_id,
                                                  const std::vector<FolderPresence>& presences,
                                                  const std::vector<FetchedMessage>& messages,
                                                  const std::vector<std::pair<std::string, FolderState>>& states) {
  // The steps run in a fixed order, vanished rows, then messages, then folder states, and the
  // first error ends the call. If a message cannot be stored, the new states are not saved, so a
  // folder's position does not move past mail that was never written.
  return with_email_cache(paths, state, [&](MailCache& db) -> CacheResult<void> {
    MessageBatch batch(db, std::string(account_id));
    for (const auto& p : presences) {
      // The predicate returns true for an id the folder still holds. If 1, 2 and 3 are stored and
      // the presence holds 1 and 3, only 2 is marked.
      auto marked = batch.mark_folder_vanished(p.folder, [&](std::string_view id) { return imap_folder_holds(p, id); });
      if (!marked) return marked;
    }
    for (const auto& m : messages) {
      auto stored = batch.store(m.provider_message_id, m.folder, m.parsed, m.raw);
      if (!stored) return stored;
    }
    for (const auto& [path, folder_state] : states) {
      auto saved = save_folder_state_if_changed(db, account_id, path, folder_state);
      if (!saved) return saved;
    }
    return {};
  });
}

std::expected<void, std::string> store_graph_batch(const shell::PathResolver& paths, EmailState& state,
                                                   std::string_view account_id, const std::vector<GraphChange>& changes,
                                                   const std::vector<FolderCursor>& cursors) {
  // Changes and cursors go down in a single call, so both are written under one hold of the cache.
  return with_email_cache(paths, state,
                          [&](MailCache& db) { return apply_graph_batch(db, account_id, changes, cursors); });
}

std::expected<void, std::string> store_graph_pass(const shell::PathResolver& paths, EmailState& state,
                                                  std::string_view account_id, const GraphPassWrites& writes) {
  return with_email_cache(paths, state, [&](MailCache& db) { return apply_graph_pass(db, account_id, writes); });
}

std::expected<void, std::string> record_sync_success(const shell::PathResolver& paths, EmailState& state,
                                                     std::string_view account_id) {
  return with_email_cache(paths, state, [&](MailCache& db) { return set_account_status(db, account_id, "ok", true); });
}

std::expected<void, std::string> record_sync_failure(const shell::PathResolver& paths, EmailState& state,
                                                     std::string_view account_id) {
  // The status is the same for every failure, so the caller decides which errors should lead here.
  return with_email_cache(paths, state,
                          [&](MailCache& db) { return set_account_status(db, account_id, "needs_reauth", false); });
}

Reply email_list_accounts(const shell::PathResolver& paths, EmailState& state) {
  auto rows = with_email_cache(paths, state, [](MailCache& db) { return list_account_rows(db); });
  if (!rows) return std::unexpected(rows.error());
  // Starts as an array, so that having no accounts gives an empty list and not null.
  common::Json out = common::Json::array();
  for (const auto& row : *rows) out.push_back(serialize_account_view(row));
  return out;
}

}  // namespace app_lib::email::commands
