// Account settings, the due check, disconnect and the mailbox commit.
#include "email/commands/commands.hpp"

#include "common/json.hpp"
#include "common/text/text.hpp"
#include "common/text/uuid.hpp"
#include "email/rules.hpp"
#include "email/secrets.hpp"

#include <limits>

namespace quorvane::email::commands {
namespace {
using common::Json;

// Overflow here needs operands of opposite sign, so the sign of b alone tells the direction:
// taking away a negative number runs past the top and clamps to the maximum, taking away a
// positive one clamps to the minimum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// Clamps by the sign the true product would have: negative when exactly one operand is negative,
// positive otherwise. A zero operand cannot overflow, so it needs no case of its own.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return r;
}

// Absent, null or blank: none; anything else exactly as received.
OptText non_blank(const OptText& v) {
  // Trimming serves only the test; the value handed back keeps its surrounding white space, since
  // ids are compared as they came.
  if (!v || common::trim_unicode(*v).empty()) return std::nullopt;
  return v;
}
}  // namespace

bool sync_due(const AccountRow& row, std::int64_t now_ms) {
  if (!row.last_sync_at) return true;
  // Times are in milliseconds, the interval in seconds. With last_sync_at 1000000 and
  // interval_secs 300 the interval is 300000, so now_ms 1300000 is due and 1299999 is not. A clock
  // set back gives a negative elapsed time, which stays below any positive interval.
  const std::int64_t elapsed = saturating_sub(now_ms, *row.last_sync_at);
  const std::int64_t interval = saturating_mul(row.interval_secs, 1000);
  return elapsed >= interval;
}

Reply email_sync_due(const shell::PathResolver& paths, EmailState& state, const std::string& account_id) {
  // The row and the clock are read within one hold of the lock.
  return with_email_cache(paths, state, [&](MailCache& db) -> std::expected<Json, std::string> {
    auto rows = list_account_rows(db);
    if (!rows) return std::unexpected(rows.error().message);
    for (const auto& row : *rows)
      if (row.id == account_id) return Json(sync_due(row, now_millis()));
    return std::unexpected(std::string(kMailboxNotFound));
  });
}

Reply email_set_interval(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                         std::int64_t seconds) {
  // Checked before the lock is taken, so a refused value never touches the cache. There is no
  // upper bound here, which is why sync_due multiplies with saturation.
  if (seconds < MIN_SYNC_INTERVAL_SECS)
    return std::unexpected("interval must be at least " + std::to_string(MIN_SYNC_INTERVAL_SECS) + " seconds");
  auto r = with_email_cache(paths, state, [&](MailCache& db) { return set_account_interval(db, account_id, seconds); });
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

Reply email_mailbox_settings(const shell::PathResolver& paths, EmailState& state, const std::string& account_id) {
  // Looked up first so that an unknown id is answered as such before the secret store is asked.
  auto row = find_account_row(paths, state, account_id);
  if (!row) return std::unexpected(row.error());
  auto secret = load_mailbox_secret(account_id);
  if (!secret) return std::unexpected(secret.error());
  // Two layers: the outer result reports a failed read, the inner one is empty when the read
  // worked but no secret is stored.
  if (!*secret) return std::unexpected(std::string(kSecretMissing));
  auto folders = load_selected_folder_ids(paths, state, account_id);
  if (!folders) return std::unexpected(folders.error());
  // Both stay empty strings, not null, when the secret is not an IMAP one. The password is left
  // out of the reply.
  std::string host, username;
  if (const auto* imap = std::get_if<ImapSecret>(&**secret)) {
    host = imap->host;
    username = imap->username;
  }
  Json j = Json::object();
  j["address"] = row->address;
  j["provider"] = row->provider;
  j["host"] = host;
  j["username"] = username;
  j["syncSince"] = row->sync_since ? Json(*row->sync_since) : Json(nullptr);
  j["folderIds"] = *folders;
  return j;
}

Reply email_disconnect(const shell::PathResolver& paths, EmailState& state, const std::string& account_id) {
  // Held across both steps: a sync run of this account that is under way waits here before
  // it writes, and then finds the account gone.
  auto writes = state.account_writes.lock();
  // Lock order: account_writes outside, the cache lock of with_email_cache inside. Code that needs
  // both must keep this order or risk a deadlock.
  if (!writes) return std::unexpected(std::string(kPoisonedLock));
  // The secret goes first: if that fails, the cache is untouched and the account stays listed.
  if (auto removed = delete_mailbox_secret(account_id); !removed) return std::unexpected(removed.error());
  auto r = with_email_cache(paths, state, [&](MailCache& db) { return delete_account_data(db, account_id); });
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

// The ids are the server's folder names as it listed them, not typed text: each is kept
// byte for byte (a name may begin or end with a blank), and only ids with nothing but
// white space in them are dropped.
void clean_folder_ids(std::vector<std::string>& ids) {
  std::erase_if(ids, [](const std::string& id) { return common::trim_unicode_view(id).empty(); });
}

Reply email_commit_mailbox(const shell::PathResolver& paths, EmailState& state, CommitArgs args) {
  clean_folder_ids(args.folder_ids);
  if (args.folder_ids.empty()) return std::unexpected(std::string("choose at least one folder"));
  // Folder and start checks come before the pending sign-in is taken, because taking it uses it
  // up; a mistake in these fields leaves the sign-in available for another try.
  auto sync_since = normalize_sync_since(args.sync_since);
  if (!sync_since) return std::unexpected(sync_since.error());
  const OptText account_id = non_blank(args.account_id);
  const OptText pending_id = non_blank(args.pending_id);

  // Stays empty in just one case that goes on: a graph account that already exists, committed
  // without a new sign-in. Its stored secret and address are then kept.
  std::optional<EmailSecret> new_secret;
  std::optional<std::string> address;  // none: keep the stored one
  std::string provider;
  if (args.provider == "graph") {
    provider = "graph";
    if (pending_id) {
      std::shared_ptr<PendingMailbox> taken;
      {
        // The inner block releases the pending lock before the secret store and the cache are
        // used.
        auto pending = state.pending.lock();
        if (!pending) return std::unexpected(std::string(kPoisonedLock));
        auto it = (*pending)->find(*pending_id);
        if (it != (*pending)->end()) {
          // Ownership moves out and the entry is erased under the same hold, so one sign-in serves
          // one commit; a second with the same id finds nothing and is told it expired.
          taken = std::move(it->second);
          (*pending)->erase(it);
        }
      }
      if (!taken) return std::unexpected(std::string("microsoft sign-in expired"));
      new_secret = EmailSecret{taken->secret};
      address = taken->address;
    } else if (!account_id) {
      return std::unexpected(std::string("microsoft sign-in is missing"));
    }
  } else if (args.provider == "imap") {
    provider = "imap";
    // The address is stored trimmed, while the user name is trimmed only for the blank test and
    // passed on as received.
    auto trimmed_address = common::trim_unicode(args.address);
    if (trimmed_address.empty() || common::trim_unicode(args.username).empty())
      return std::unexpected(std::string("address, username, and password are required"));
    auto settings = resolve_imap_settings(trimmed_address, std::move(args.host), std::move(args.username),
                                          std::move(args.password), account_id);
    if (!settings) return std::unexpected(settings.error());
    // ImapSecret is filled by position as username, password, host, unlike ImapSettings, which
    // starts with host.
    new_secret = EmailSecret{ImapSecret{settings->username, settings->password, settings->host}};
    address = std::move(trimmed_address);
  } else {
    return std::unexpected(std::string("unknown mailbox provider"));
  }

  if (account_id) {
    // Read before anything is written: an unknown id ends here without leaving a secret behind,
    // and the row supplies the old address and start for the steps below.
    auto row = find_account_row(paths, state, *account_id);
    if (!row) return std::unexpected(row.error());
    if (new_secret) {
      if (auto stored = store_mailbox_secret(*account_id, *new_secret); !stored) return std::unexpected(stored.error());
    }
    const std::string new_address = address.value_or(row->address);
    // True only when the new start reaches further back than the stored one. Stored 2 and new 1,
    // or no new start, drops the folder states; stored 1 and new 2 keeps them, as does a stored
    // row without a start.
    const bool reset = row->sync_since && (!*sync_since || **sync_since < *row->sync_since);
    auto written = with_email_cache(paths, state, [&](MailCache& db) -> CacheResult<void> {
      if (auto r = update_account(db, *account_id, new_address, *sync_since); !r) return r;
      if (auto r = replace_account_folders(db, *account_id, args.folder_ids); !r) return r;
      if (reset) return delete_folder_states(db, *account_id);
      return {};
    });
    if (!written) return std::unexpected(written.error());
    return load_account_view(paths, state, *account_id);
  }

  // Only new accounts get here, and for them both branches above have set new_secret and address
  // or returned, so the dereferences below hold.
  const std::string new_id = common::Uuid::random_v4().to_string();
  // Stored before the row is inserted, so a new account is not listed without its secret.
  if (auto stored = store_mailbox_secret(new_id, *new_secret); !stored) return std::unexpected(stored.error());
  auto written = with_email_cache(paths, state, [&](MailCache& db) -> CacheResult<void> {
    if (auto r = insert_account(db, new_id, provider, *address, *sync_since); !r) return r;
    return replace_account_folders(db, new_id, args.folder_ids);
  });
  // Takes back the secret stored under the new id, which no account would refer to. The outcome of
  // that removal is ignored so that the caller gets the cache error that caused it.
  if (!written) {
    (void)delete_mailbox_secret(new_id);
    return std::unexpected(written.error());
  }
  return load_account_view(paths, state, new_id);
}

}  // namespace quorvane::email::commands
