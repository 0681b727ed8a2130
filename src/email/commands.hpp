#pragma once
// The mail commands' road to the mail cache: `with_email_cache` serialises every store
// operation under the cache lock of EmailState, opens email.sqlite in the application data
// folder on first use and keeps that one connection for the life of the process. Also the
// account views the web interface sees and the cache entry points of the sync run.
#include "common/json.hpp"
#include "email/cache.hpp"
#include "email/mailbox_folder.hpp"
#include "email/oauth.hpp"
#include "email/state.hpp"
#include "shell/app.hpp"
#include "shell/paths.hpp"

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace app_lib::email::commands {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kMailboxNotFound = "mailbox not found";
inline constexpr std::string_view kCacheFileName = "email.sqlite";

// Opens the cache into an empty slot (application data folder + "email.sqlite"); a failure
// leaves the slot empty so the next call tries again. The caller holds the cache lock.
std::expected<MailCache*, std::string> ensure_cache_open(std::shared_ptr<MailCache>& slot,
                                                         const shell::PathResolver& paths);

namespace detail {
inline const std::string& error_text(const std::string& e) { return e; }
inline const std::string& error_text(const CacheError& e) { return e.message; }

template <class R>
struct ResultValue;
template <class T, class E>
struct ResultValue<std::expected<T, E>> {
  using type = T;
};
}  // namespace detail

// Runs `op(MailCache&)`, returning std::expected<T, CacheError or std::string>, on the open
// connection under one hold of the cache lock; the operation's error text comes back
// unchanged, with nothing in front. A caller that must keep several store steps together
// (a batch, the mailbox commit) runs them all inside one `op`. No transaction is opened
// around it (a stored message commits with its attachments on its own).
// An exception escaping `op` poisons the lock: every later call answers kPoisonedLock.
template <class Op>
auto with_email_cache(const shell::PathResolver& paths, EmailState& state, Op&& op)
    -> std::expected<typename detail::ResultValue<std::invoke_result_t<Op&, MailCache&>>::type, std::string> {
  using T = typename detail::ResultValue<std::invoke_result_t<Op&, MailCache&>>::type;
  auto held = state.cache.lock();
  if (!held) return std::unexpected(std::string(kPoisonedLock));
  try {
    auto cache = ensure_cache_open(**held, paths);
    if (!cache) return std::unexpected(cache.error());
    auto result = op(**cache);
    if (!result) return std::unexpected(detail::error_text(result.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
  } catch (const std::exception& e) {
    held->poison();
    return std::unexpected(std::string("mail cache operation failed: ") + e.what());
  } catch (...) {
    held->poison();
    return std::unexpected(std::string("mail cache operation failed"));
  }
}

template <class Op>
auto with_email_cache(const shell::App& app, EmailState& state, Op&& op) {
  return with_email_cache(app.paths(), state, std::forward<Op>(op));
}

// ---- accounts as the web interface sees them ----

// The account's row as the web interface sees it: `sync_since` left out, "running" always
// false (runs are announced by events).
common::Json serialize_account_view(const AccountRow& row);

// The account with this id (byte for byte), or "mailbox not found".
std::expected<AccountRow, std::string> find_account_row(const shell::PathResolver& paths, EmailState& state,
                                                        std::string_view account_id);
std::expected<common::Json, std::string> load_account_view(const shell::PathResolver& paths, EmailState& state,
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
// First, for every folder, its stored messages the server no longer holds are marked
// vanished (so that a message moved to another folder is re-attached, not stored twice);
// then every message (with its attachments), then every folder state; one hold of the lock.
std::expected<void, std::string> store_imap_batch(const shell::PathResolver& paths, EmailState& state,
                                                  std::string_view account_id,
                                                  const std::vector<FolderPresence>& presences,
                                                  const std::vector<FetchedMessage>& messages,
                                                  const std::vector<std::pair<std::string, FolderState>>& states);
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

// ---- commands ----
// Each answers the JSON of its reply or the error text the web interface receives.

using Reply = std::expected<common::Json, std::string>;
using OptText = std::optional<std::string>;

// The JSON array of every account's view, ordered by address.
Reply email_list_accounts(const shell::PathResolver& paths, EmailState& state);

// Accounts and their settings (commands_accounts.cpp).
inline constexpr std::int64_t MIN_SYNC_INTERVAL_SECS = 300;
Reply email_sync_due(const shell::PathResolver& paths, EmailState& state, const std::string& account_id);
Reply email_set_interval(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                         std::int64_t seconds);
Reply email_mailbox_settings(const shell::PathResolver& paths, EmailState& state, const std::string& account_id);
Reply email_disconnect(const shell::PathResolver& paths, EmailState& state, const std::string& account_id);

struct CommitArgs {
  OptText account_id;
  OptText pending_id;
  std::string provider;
  std::string address;
  std::string host;
  std::string username;
  std::string password;
  OptText sync_since;
  std::vector<std::string> folder_ids;
};
Reply email_commit_mailbox(const shell::PathResolver& paths, EmailState& state, CommitArgs args);

// Blank ids dropped; the others kept byte for byte (they are server names), order and repeats kept.
void clean_folder_ids(std::vector<std::string>& ids);
// True when due: never synchronised, or at least interval_secs since last_sync_at (saturating).
bool sync_due(const AccountRow& row, std::int64_t now_ms);

// Server folders and connection tests (commands_mailbox.cpp).
struct ImapSettings {
  std::string host;
  std::string username;
  std::string password;
};
// An empty password takes the stored one of the account, but only for the stored host and
// user name: a stored password is never sent to a server or user the caller just named.
std::expected<ImapSettings, std::string> resolve_imap_settings(std::string_view address, std::string host,
                                                               std::string username, std::string password,
                                                               const OptText& account_id);
inline constexpr std::string_view kPasswordForChangedServer =
    "password is required when the host or user name changes";
std::vector<MailboxFolder> mark_selected_folders(std::vector<MailboxFolder> folders,
                                                 const std::optional<std::vector<std::string>>& selection);
common::Json serialize_mailbox_folder(const MailboxFolder& folder);

Reply email_probe_imap(std::string address, std::string host, std::string username, std::string password,
                       const OptText& account_id);
Reply email_list_mailbox_folders(const shell::PathResolver& paths, EmailState& state, const std::string& account_id);
Reply email_test_mailbox(const shell::PathResolver& paths, EmailState& state, const std::string& account_id);

// The Microsoft sign-in of a new mailbox; `open_url` opens the authorization page.
Reply email_begin_graph(EmailState& state, const UrlOpener& open_url);
Reply email_cancel_pending(EmailState& state, const std::string& pending_id);

// Cached messages and the web interface's bookkeeping (commands_messages.cpp).
Reply email_list_messages(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                          const OptText& folder, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);
Reply email_get_message(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                        const std::string& provider_message_id);
Reply email_list_attachments(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                             const std::string& provider_message_id);
Reply email_read_attachment(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                            const std::string& provider_message_id, std::int64_t ordinal);
Reply email_list_local_folders(const shell::PathResolver& paths, EmailState& state, const std::string& account_id);
Reply email_is_ingested(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                        const std::string& provider_message_id);
Reply email_mark_ingested(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                          const std::string& provider_message_id);
Reply email_mark_classified(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                            const std::string& provider_message_id);
Reply email_list_classified(const shell::PathResolver& paths, EmailState& state, const std::string& account_id);
Reply email_put_classification(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                               const std::string& content_key, const std::string& snapshot_key,
                               const std::string& result_json);
Reply email_get_classification(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                               const std::string& content_key);
Reply email_put_suggestions(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                            const std::string& provider_message_id,
                            const std::vector<std::pair<std::string, std::string>>& suggestions);
Reply email_list_suggestions(const shell::PathResolver& paths, EmailState& state, const std::string& account_id);

}  // namespace app_lib::email::commands
