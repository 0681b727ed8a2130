#pragma once
// The mail commands' road to the mail cache: `with_email_cache` serialises every store
// operation under the cache lock of EmailState, opens email.sqlite in the application data
// folder on first use and keeps that one connection for the life of the process. Also the
// account views the web interface sees and the cache entry points of the sync run.
#include "common/json.hpp"
#include "email/cache.hpp"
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
// (a batch, the mailbox commit) runs them all inside one `op`. No transaction is opened.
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

struct AccountView {
  std::string id;
  std::string provider;
  std::string address;
  std::int64_t interval_secs = 0;
  std::optional<std::int64_t> last_sync_at;
  std::string status;
  bool running = false;
};

// Drops `sync_since`; `running` is always false (runs are announced by events).
AccountView account_view(const AccountRow& row);
common::Json serialize_account_view(const AccountView& view);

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
// Every message (with its attachments) first, then every folder state; one hold of the lock.
std::expected<void, std::string> store_imap_batch(const shell::PathResolver& paths, EmailState& state,
                                                  std::string_view account_id,
                                                  const std::vector<FetchedMessage>& messages,
                                                  const std::vector<std::pair<std::string, FolderState>>& states);
std::expected<void, std::string> store_graph_batch(const shell::PathResolver& paths, EmailState& state,
                                                   std::string_view account_id, const std::vector<GraphChange>& changes,
                                                   const std::vector<FolderCursor>& cursors);
std::expected<void, std::string> record_sync_success(const shell::PathResolver& paths, EmailState& state,
                                                     std::string_view account_id);
std::expected<void, std::string> record_sync_failure(const shell::PathResolver& paths, EmailState& state,
                                                     std::string_view account_id);

// ---- commands ----

// The JSON array of every account's view, ordered by address.
std::expected<common::Json, std::string> email_list_accounts(const shell::PathResolver& paths, EmailState& state);

}  // namespace app_lib::email::commands
