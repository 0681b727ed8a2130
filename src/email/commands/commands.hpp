#pragma once
// The mail commands: the account views the web interface sees and each command's body.
// Their road to the mail cache is with_email_cache (email/cache/access.hpp); the cache
// steps they share with the sync run are in email/cache/sync.hpp.
#include "common/json_fwd.hpp"
#include "email/cache/cache.hpp"
#include "email/cache/access.hpp"
#include "email/cache/sync.hpp"
#include "email/mailbox_folder.hpp"
#include "email/graph/oauth.hpp"
#include "email/state.hpp"
#include "shell/loop/app.hpp"
#include "shell/loop/call.hpp"
#include "shell/loop/paths.hpp"

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvane::email::commands {

template <class Op>
auto with_email_cache(const shell::App& app, EmailState& state, Op&& op) {
  return with_email_cache(app.paths(), state, std::forward<Op>(op));
}

// ---- accounts as the web interface sees them ----

// The account's row as the web interface sees it: `sync_since` left out, "running" always
// false (runs are announced by events).
common::Json serialize_account_view(const AccountRow& row);

std::expected<common::Json, std::string> load_account_view(const shell::PathResolver& paths, EmailState& state,
                                                           std::string_view account_id);

// ---- commands ----
// Each answers the JSON of its reply or the error text the web interface receives.

using Reply = std::expected<common::Json, std::string>;
using OptText = std::optional<std::string>;
// A reply whose JSON text the writer puts straight into the channel's text (see
// shell::Reply::ok_json_text): a message or an attachment of tens of megabytes is then
// held as its bytes and its reply's text, never as a JSON tree or copies of its Base64.
using TextReply = std::expected<shell::Reply::ValueWriter, std::string>;

// The JSON array of every account's view, ordered by address.
Reply email_list_accounts(const shell::PathResolver& paths, EmailState& state);

// Accounts and their settings (accounts.cpp).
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

// Server folders and connection tests (mailbox.cpp).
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

// Cached messages and the web interface's bookkeeping (messages.cpp).
Reply email_list_messages(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                          const OptText& folder, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);
TextReply email_get_message(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                            const std::string& provider_message_id);
Reply email_list_attachments(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                             const std::string& provider_message_id);
TextReply email_read_attachment(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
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

}  // namespace quorvane::email::commands
