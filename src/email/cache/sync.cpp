/*
 * Gives a mail synchronisation run its reads and writes on the cache, each as one call through
 * with_email_cache, which passes the open MailCache to a lambda and turns a cache error into plain
 * text. The load functions tell a run what is already held, the store functions write what it
 * fetched, and the record functions set the account's status. Most of them only forward to one
 * cache function; store_imap_batch is the exception, combining many steps whose order matters,
 * with the folder states written last.
 */
#include "email/cache/sync.hpp"

#include "email/cache/sql.hpp"
#include "email/imap/fetch.hpp"

#include <map>

namespace quorvane::email::commands {

// Reads every account row and searches the list after the cache call has returned. A cache failure
// and an unknown id both come back as error text, so a caller can tell them apart only by
// comparing with kMailboxNotFound.
std::expected<AccountRow, std::string> find_account_row(const shell::PathResolver& paths, EmailState& state,
                                                        std::string_view account_id) {
  auto rows = with_email_cache(paths, state, [](MailCache& db) { return list_account_rows(db); });
  if (!rows) return std::unexpected(rows.error());
  // The loop variable is a non-const reference so that the matching row can be moved out; the list
  // is discarded straight after.
  for (auto& row : *rows)
    if (row.id == account_id) return std::move(row);
  return std::unexpected(std::string(kMailboxNotFound));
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

std::expected<std::vector<std::uint32_t>, std::string> load_imap_held_uids(const shell::PathResolver& paths,
                                                                          EmailState& state,
                                                                          std::string_view account_id,
                                                                          std::string_view folder,
                                                                          std::int64_t uid_validity) {
  return with_email_cache(paths, state,
                          [&](MailCache& db) { return list_imap_held_uids(db, account_id, folder, uid_validity); });
}

// The time comes in as now_ms rather than being read here, so a caller fetching several pages can
// judge them all against the same instant.
std::expected<std::vector<ImapDue>, std::string> load_due_imap_failures(const shell::PathResolver& paths,
                                                                       EmailState& state, std::string_view account_id,
                                                                       std::string_view folder,
                                                                       std::int64_t uid_validity, std::int64_t now_ms,
                                                                       const std::optional<ImapDue>& after,
                                                                       std::int64_t limit) {
  return with_email_cache(paths, state, [&](MailCache& db) {
    return list_due_imap_failures(db, account_id, folder, uid_validity, now_ms, after, limit);
  });
}

std::expected<void, std::string> store_imap_batch(const shell::PathResolver& paths, EmailState& state,
                                                  std::string_view account_id,
                                                  const std::vector<FolderPresence>& presences,
                                                  std::vector<FetchedMessage> messages,
                                                  const std::vector<std::pair<std::string, FolderState>>& states,
                                                  const std::vector<ImapUnfetchable>& unfetchable) {
  // The return type is spelled out because the branches return both std::unexpected and
  // CacheResult values, from which the compiler could not deduce a single type.
  return with_email_cache(paths, state, [&](MailCache& db) -> CacheResult<void> {
    // One transaction for the whole batch: a batch that stops part-way leaves nothing of
    // itself, and the next run fetches it again.
    auto whole = cache_sql::Savepoint::begin(db);
    if (!whole) return std::unexpected(whole.error());
    // One MessageBatch serves the whole call: the object that marks messages vanished is also the
    // one that stores the new ones and retires former rows further down.
    MessageBatch batch(db, std::string(account_id));
    // Messages that are the same under a new UIDVALIDITY keep their rows first, so that
    // only what the new listing lacks is marked vanished below.
    for (const auto& p : presences)
      if (auto kept = reassociate_imap_folder(db, account_id, p); !kept) return kept;
    for (const auto& p : presences) {
      // This comes before the delta check below, so held-back UIDs are looked at even for a folder
      // whose delta reports nothing gone.
      if (auto released = release_imap_failures(db, account_id, p); !released) return released;
      // Both conditions are needed. A presence that is not a delta goes on to the marking even
      // when gone is empty, because there a missing message shows only by comparing the stored ids
      // with the listing.
      if (p.delta && p.gone.empty()) continue;  // nothing left the folder: its rows are not read
      // The predicate answers whether an id is still held: true keeps the row, false lets it be
      // marked.
      auto marked = batch.mark_folder_vanished(p.folder, [&](std::string_view id) { return imap_folder_holds(p, id); });
      if (!marked) return marked;
    }
    // Each message's bytes are let go once written, so the batch shrinks as it is stored.
    std::map<std::string, std::optional<std::int64_t>, std::less<>> formers;  // by folder, read once
    // An entry holding nullopt means the folder was looked up and has no former UIDVALIDITY, which
    // differs from having no entry yet. With 500 messages from 2 folders the state is read twice,
    // not 500 times. These are the states from before this batch, since the new ones are saved
    // only after this loop.
    for (auto& m : messages) {
      auto former = formers.find(m.folder);
      if (former == formers.end()) {
        auto stored = load_folder_state(db, account_id, m.folder);
        if (!stored) return std::unexpected(stored.error());
        former = formers.emplace(m.folder, stored->former_uid_validity).first;
      }
      // Adoption reads m.raw, so it has to run before store_handed_over, which lets the bytes go.
      if (former->second)
        if (auto adopted = adopt_former_imap_row(db, account_id, m.folder, *former->second, m.provider_message_id, m.raw);
            !adopted)
          return adopted;
      auto stored = batch.store_handed_over(m.provider_message_id, m.folder, m.parsed, m.raw);
      if (!stored) return stored;
    }
    // Read once, so that every failure noted in this batch carries the same time.
    const std::int64_t now_ms = now_millis();
    for (const auto& u : unfetchable) {
      if (auto noted = note_imap_failures(db, account_id, u.folder, u.uid_validity, u.uids, u.error, now_ms, u.ended_fetch);
          !noted)
        return noted;
      if (auto noted = note_imap_interrupted(db, account_id, u.folder, u.uid_validity, u.interrupted, u.error, now_ms);
          !noted)
        return noted;
      // Clearing comes after both kinds of noting, so for a UID that appears in several of these
      // lists the clearing is applied last.
      if (auto cleared = clear_imap_failures(db, account_id, u.folder, u.uid_validity, u.cleared); !cleared)
        return cleared;
    }
    for (const auto& [path, folder_state] : states) {
      // The stored state must be read before the save below overwrites it, as it is the only place
      // here that still tells which UIDVALIDITY was the former one.
      auto before = load_folder_state(db, account_id, path);
      if (!before) return std::unexpected(before.error());
      // Complete again: the new listing has replaced the former UIDVALIDITY's messages, and
      // what of them was not re-associated is gone.
      if (before->former_uid_validity && !folder_state.former_uid_validity) {
        const std::int64_t former = *before->former_uid_validity;
        // An id is given up only if it parses, names this folder and carries the former
        // UIDVALIDITY. With former 7, an id of this folder under 7 gives false and is marked,
        // while one under 9, or a text that does not parse, gives true and is kept.
        auto retired = batch.mark_folder_vanished(path, [&](std::string_view text) {
          auto id = ImapMessageId::parse(text);
          return !(id && id->folder == path && id->uid_validity == former);
        });
        if (!retired) return retired;
      }
      auto saved = save_folder_state_if_changed(db, account_id, path, folder_state);
      if (!saved) return saved;
    }
    // The result of the commit is the result of the batch, so a commit that fails is reported like
    // any other failed step.
    return whole->commit();
  });
}

std::expected<void, std::string> store_graph_batch(const shell::PathResolver& paths, EmailState& state,
                                                   std::string_view account_id, const std::vector<GraphChange>& changes,
                                                   const std::vector<FolderCursor>& cursors) {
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

// Takes no reason and writes "needs_reauth" whatever went wrong, so it suits only those failures
// after which the account should show that status.
std::expected<void, std::string> record_sync_failure(const shell::PathResolver& paths, EmailState& state,
                                                     std::string_view account_id) {
  return with_email_cache(paths, state,
                          [&](MailCache& db) { return set_account_status(db, account_id, "needs_reauth", false); });
}

}  // namespace quorvane::email::commands
