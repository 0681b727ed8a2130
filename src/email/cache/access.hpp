#pragma once
// The one road to the mail cache, for the mail commands and the sync run alike:
// `with_email_cache` serialises every store operation under the cache lock of EmailState,
// opens email.sqlite in the application data folder on first use and keeps that one
// connection for the life of the process.
#include "email/cache/cache.hpp"
#include "email/state.hpp"
#include "shell/loop/paths.hpp"

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorvane::email::commands {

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

}  // namespace quorvane::email::commands
