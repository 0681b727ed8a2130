#pragma once
// The cache steps of a synchronisation run (and of the commands that need the same): each
// one hold of the cache lock through with_email_cache. Below both the commands and the run.
#include "email/cache/cache.hpp"
#include "email/cache/access.hpp"
#include "email/state.hpp"
#include "shell/loop/paths.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::email::commands {

// The account with this id (byte for byte), or "mailbox not found".
std::expected<AccountRow, std::string> find_account_row(const shell::PathResolver& paths, EmailState& state,
                                                        std::string_view account_id);

// ---- what the synchronisation run uses ----
// Each takes the shell's path resolver (`app.paths()`), which is all of the application
// handle these need: where to open the cache on first use.

std::expected<std::vector<std::string>, std::string> load_selected_folder_ids(const shell::PathResolver& paths, EmailState& state,
                                                                             std::string_view account_id);
std::expected<std::vector<FolderCursor>, std::string> load_folder_cursors(const shell::PathResolver& paths, EmailState& state,
                                                                         std::string_view account_id);
std::expected<std::vector<std::pair<std::string, FolderState>>, std::string> load_imap_folder_states(
    const shell::PathResolver& paths, EmailState& state, std::string_view account_id);
// What the cache holds of one IMAP folder under one UIDVALIDITY (list_imap_held_uids).
std::expected<std::vector<std::uint32_t>, std::string> load_imap_held_uids(const shell::PathResolver& paths,
                                                                          EmailState& state,
                                                                          std::string_view account_id,
                                                                          std::string_view folder,
                                                                          std::int64_t uid_validity);
// A page of its held-back UIDs due for another attempt (list_due_imap_failures).
std::expected<std::vector<ImapDue>, std::string> load_due_imap_failures(const shell::PathResolver& paths,
                                                                       EmailState& state, std::string_view account_id,
                                                                       std::string_view folder,
                                                                       std::int64_t uid_validity, std::int64_t now_ms,
                                                                       const std::optional<ImapDue>& after,
                                                                       std::int64_t limit);
// UIDs of one folder and UIDVALIDITY that gave no message the cache can keep, and why
// (note_imap_failures); `interrupted`: the UID in flight when the connection was lost
// (note_imap_interrupted, with `error`); `cleared`: UIDs stored now, no longer held back.
struct ImapUnfetchable {
  std::string folder;
  std::int64_t uid_validity = 0;
  std::vector<std::uint32_t> uids;
  std::string error = "no message content";
  std::vector<std::uint32_t> cleared;
  std::vector<std::uint32_t> interrupted = {};
  bool ended_fetch = false;  // the FETCH ended at `uids` (asked for alone next time)
};
// First, for every folder, the stored messages that are the same under a new UIDVALIDITY
// take their new ids; then the stored messages the server no longer holds are marked
// vanished (so that a message moved to another folder is re-attached, not stored twice)
// and held-back UIDs that name nothing the server holds are dropped; then every message
// (with its attachments; one fetched under a new UIDVALIDITY takes over the still listed
// former row with its bytes), the unfetchable UIDs, then every folder state (a folder
// complete again has its former UIDVALIDITY's remaining rows marked vanished); one hold
// of the lock and one transaction: all of it or nothing. The messages are taken: each
// one's attachments and raw bytes are let go as soon as they are written.
std::expected<void, std::string> store_imap_batch(const shell::PathResolver& paths, EmailState& state,
                                                  std::string_view account_id,
                                                  const std::vector<FolderPresence>& presences,
                                                  std::vector<FetchedMessage> messages,
                                                  const std::vector<std::pair<std::string, FolderState>>& states,
                                                  const std::vector<ImapUnfetchable>& unfetchable = {});
std::expected<void, std::string> store_graph_batch(const shell::PathResolver& paths, EmailState& state,
                                                   std::string_view account_id, const std::vector<GraphChange>& changes,
                                                   const std::vector<FolderCursor>& cursors);
// Everything a Graph run writes (apply_graph_pass), one hold of the lock.
std::expected<void, std::string> store_graph_pass(const shell::PathResolver& paths, EmailState& state,
                                                  std::string_view account_id, const GraphPassWrites& writes);
std::expected<void, std::string> record_sync_success(const shell::PathResolver& paths, EmailState& state,
                                                     std::string_view account_id);
std::expected<void, std::string> record_sync_failure(const shell::PathResolver& paths, EmailState& state,
                                                     std::string_view account_id);

}  // namespace quorvane::email::commands
