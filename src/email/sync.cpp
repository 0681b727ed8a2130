#include "email/sync.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "email/cache/sync.hpp"
#include "email/graph/sync.hpp"
#include "email/imap/fetch.hpp"
#include "email/rules.hpp"
#include "email/secrets.hpp"

#include <exception>
#include <utility>
#include <vector>

namespace quorvane::email {
namespace {
using common::Json;
using commands::EmailState;

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Releases the account's gate when the run leaves, whichever way it leaves.
class GateHold {
 public:
  GateHold(RunGate& gate, std::string id) : gate_(gate), id_(std::move(id)) {}
  ~GateHold() { (void)release_run_gate(gate_, id_); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  RunGate& gate_;
  std::string id_;
};

struct Failure {
  bool transport = false;
  std::string text;
  bool reauth = true;  // a transport failure that asks for a new sign-in
};

std::unexpected<Failure> local(std::string text) { return std::unexpected(Failure{false, std::move(text)}); }
std::unexpected<Failure> transport(std::string text) { return std::unexpected(Failure{true, std::move(text)}); }

// The account must still be there, with its secret, when a run writes its results: a
// disconnect that ran while the run waited on its server has removed both, and the run's
// results go with them. A keyring locked meanwhile says nothing of the secret; the account's
// row, which a disconnect removes under the same lock, then decides. The caller holds
// `account_writes`.
std::expected<SecretPresence, Failure> still_connected(const shell::PathResolver& paths, EmailState& state,
                                                       std::string_view account_id) {
  auto row = commands::find_account_row(paths, state, account_id);
  if (!row) return local(row.error());
  auto presence = mailbox_secret_presence(account_id);
  if (!presence) return local(presence.error());
  if (*presence == SecretPresence::Absent) return local(std::string(kSecretMissing));
  return *presence;
}

// How a folder the run could not read stands: failing (this run, or waiting out its wait
// after failing), with the error; or, with none, read again this run after failing.
struct FolderHealth {
  std::string folder;
  std::optional<std::string> error;
};

// A failing folder is named in a "warning" on every run while it fails or waits; the run
// that reads it again says so once, in an event of kind "recovered" naming it.
void tell_folder_health(const EventSink& sink, std::string_view account_id, const std::vector<FolderHealth>& folders) {
  for (const auto& f : folders) {
    if (f.error)
      emit_email_sync(sink, account_id, "warning", f.folder, std::nullopt, *f.error);
    else
      emit_email_sync(sink, account_id, "recovered", f.folder, std::nullopt, std::string(kFolderRecovered));
  }
}

std::expected<void, Failure> graph_path(const shell::PathResolver& paths, EmailState& state,
                                        std::string_view account_id, const EmailSecret& secret,
                                        const std::vector<std::string>& selected,
                                        const std::optional<std::string>& sync_since,
                                        const SyncTransportOptions& options, const EventSink& sink) {
  auto cursors = commands::load_folder_cursors(paths, state, account_id);
  if (!cursors) return local(cursors.error());
  GraphSyncOptions pass_options;
  pass_options.limit = MAX_MESSAGES_PER_SYNC;
  pass_options.timeouts = options.microsoft;
  const std::int64_t now_ms = now_millis();
  auto due = commands::with_email_cache(paths, state, [&](MailCache& db) {
    return list_due_graph_failures(db, account_id, now_ms, static_cast<std::int64_t>(pass_options.retries_per_run));
  });
  if (!due) return local(due.error());
  GraphCacheView view;
  view.due = std::move(*due);
  auto waits =
      commands::with_email_cache(paths, state, [&](MailCache& db) { return list_graph_folder_waits(db, account_id); });
  if (!waits) return local(waits.error());
  view.folder_waits = std::move(*waits);
  auto listing = commands::with_email_cache(paths, state,
                                            [&](MailCache& db) { return list_graph_listing_folders(db, account_id); });
  if (!listing) return local(listing.error());
  view.listing_folders = std::move(*listing);
  auto known =
      commands::with_email_cache(paths, state, [&](MailCache& db) { return list_graph_known_folders(db, account_id); });
  if (!known) return local(known.error());
  view.known_folders = std::move(*known);
  // Messages go to the cache during the pass once it holds a few of them, under the same
  // checks as the pass's own writes at its end.
  view.store = [&](std::vector<GraphChange>&& changes) {
    auto writes = state.account_writes.lock();
    if (!writes) return false;
    if (!still_connected(paths, state, account_id)) return false;
    const std::vector<std::pair<std::string, std::string>> no_folders;
    const std::vector<std::string> no_ids;
    const std::vector<GraphFailureUpdate> no_failures;
    const std::vector<GraphFolderRead> no_reads;
    const std::vector<FolderCursor> no_cursors;
    const GraphPassWrites early{.folders = no_folders, .gone_folders = no_ids, .changes = changes,
                                .failures = no_failures, .folders_read = no_reads, .cursors = no_cursors,
                                .now_ms = now_millis()};
    return commands::store_graph_pass(paths, state, account_id, early).has_value();
  };
  // One short hold of the cache lock per question; an unanswered one means "not known",
  // and the message is fetched (the batch store then meets the cache's failure itself).
  view.lookup = [&](std::string_view id, std::string_view folder_id) {
    GraphCacheView::Entry entry;
    auto found = commands::with_email_cache(paths, state, [&](MailCache& db) -> CacheResult<GraphCacheView::Entry> {
      auto message = find_graph_message(db, account_id, id, folder_id);
      if (!message) return std::unexpected(message.error());
      auto failure = find_graph_failure(db, account_id, id);
      if (!failure) return std::unexpected(failure.error());
      return GraphCacheView::Entry{std::move(*message), std::move(*failure)};
    });
    if (found) entry = std::move(*found);
    return entry;
  };
  auto pass = graph_sync_pass(secret, selected, *cursors, sync_since, pass_options, view);
  if (!pass) return std::unexpected(Failure{true, std::move(pass.error().text), pass.error().auth});

  auto writes = state.account_writes.lock();
  if (!writes) return local(std::string(commands::kPoisonedLock));
  auto live = still_connected(paths, state, account_id);
  if (!live) return std::unexpected(live.error());
  // Written back after every successful pass, refreshed or not, before the batch; a locked
  // keyring cannot take it now, and the pass's results are kept all the same.
  if (*live == SecretPresence::Present)
    if (auto stored = store_mailbox_secret(account_id, pass->secret); !stored) return local(stored.error());
  std::vector<std::pair<std::string, std::string>> folders;
  for (const auto& f : pass->selected_folders) folders.emplace_back(f.id, f.path);
  const GraphPassWrites batch{.folders = folders,
                              .gone_folders = pass->gone_folders,
                              .changes = pass->changes,
                              .failures = pass->failures,
                              .folders_read = pass->folders_read,
                              .cursors = pass->cursors,
                              .now_ms = now_millis(),
                              .folder_failures = pass->folder_failures};
  if (auto stored = commands::store_graph_pass(paths, state, account_id, batch); !stored) return local(stored.error());
  if (auto ok = commands::record_sync_success(paths, state, account_id); !ok) return local(ok.error());
  // A folder that could not be read is that folder's failure: the run succeeded for the
  // others, and the page hears which folder is behind and why, on every run until it is
  // read again.
  std::vector<FolderHealth> health;
  for (const auto& f : pass->folder_failures)
    health.push_back(FolderHealth{f.folder, f.cleared ? std::nullopt : std::optional<std::string>(f.error)});
  for (const auto& f : pass->waiting_folders) health.push_back(FolderHealth{f.folder, f.error});
  tell_folder_health(sink, account_id, health);
  for (const auto& r : pass->read_in_part)
    emit_email_sync(sink, account_id, "warning", r.folder, r.provider_message_id, r.text);
  return {};
}

// What an IMAP run has gathered and not stored yet, and the warnings it owes the page.
struct ImapGathered {
  std::vector<FetchedMessage> messages;
  std::vector<std::pair<std::string, FolderState>> states;
  std::vector<FolderPresence> presences;
  std::vector<commands::ImapUnfetchable> unfetchable;
  struct Warning {
    std::string folder;
    std::optional<std::string> provider_message_id;
    std::string text;
  };
  std::vector<Warning> warnings;
  bool empty() const { return messages.empty() && states.empty() && presences.empty() && unfetchable.empty(); }
};

// How many of a folder's held-back UIDs whose wait is over one run tries again.
constexpr std::int64_t kImapRetriesPerRun = 5;

// The gathered messages are handed to the store, which lets each go once it is written.
std::expected<void, Failure> store_gathered(const shell::PathResolver& paths, EmailState& state,
                                            std::string_view account_id, ImapGathered& g) {
  auto writes = state.account_writes.lock();
  if (!writes) return local(std::string(commands::kPoisonedLock));
  if (auto live = still_connected(paths, state, account_id); !live) return std::unexpected(live.error());
  if (auto batch = commands::store_imap_batch(paths, state, account_id, g.presences, std::move(g.messages), g.states,
                                               g.unfetchable);
      !batch)
    return local(batch.error());
  return {};
}

// Stores what was gathered (one bounded transaction), then tells the page what it owes.
std::expected<void, Failure> keep_gathered(const shell::PathResolver& paths, EmailState& state, const EventSink& sink,
                                           std::string_view account_id, ImapGathered& g) {
  if (!g.empty())
    if (auto kept = store_gathered(paths, state, account_id, g); !kept) return kept;
  for (auto& w : g.warnings) emit_email_sync(sink, account_id, "warning", w.folder, w.provider_message_id, w.text);
  g = ImapGathered{};
  return {};
}

// The UIDs of a folder fetch that gave no message, as the cache notes them, and the
// warnings the page receives for them.
void note_unfetched(ImapGathered& g, const std::string& folder, ImapFolderFetch& fetched) {
  const std::int64_t validity = fetched.state.uid_validity.value_or(0);
  auto note = [&](std::vector<std::uint32_t> uids, std::string error, std::vector<std::uint32_t> cleared) {
    if (uids.empty() && cleared.empty()) return;
    for (std::uint32_t uid : uids)
      g.warnings.push_back({folder, ImapMessageId{folder, validity, uid}.to_string(),
                            "message held back, tried again later: " + error});
    g.unfetchable.push_back(commands::ImapUnfetchable{
        .folder = folder, .uid_validity = validity, .uids = std::move(uids), .error = std::move(error),
        .cleared = std::move(cleared)});
  };
  note(std::move(fetched.unfetchable), "no message content", std::move(fetched.released));
  note(std::move(fetched.skipped), "unreadable message", {});
  if (fetched.in_flight && fetched.failure) note({*fetched.in_flight}, *fetched.failure, {});
}

// A message kept with only part of it read: the page hears what, with the other warnings.
void note_read_in_part(ImapGathered& g, FetchedMessage& m) {
  for (auto& w : m.parsed.warnings) {
    common::logger("quorvane::email::sync")
        ->warn("kept a message read in part: folder {}, {}: {}", m.folder, m.provider_message_id, w);
    g.warnings.push_back({m.folder, m.provider_message_id, std::move(w)});
  }
  m.parsed.warnings.clear();
}

std::expected<void, Failure> imap_path(const shell::PathResolver& paths, EmailState& state, const EventSink& sink,
                                       std::string_view account_id, const ImapSecret& secret,
                                       const std::vector<std::string>& selected,
                                       const std::optional<std::string>& sync_since,
                                       const SyncTransportOptions& options) {
  auto stored_states = commands::load_imap_folder_states(paths, state, account_id);
  if (!stored_states) return local(stored_states.error());

  // After any failure the session is dropped, which closes the connection without another
  // command: a stalled or dead server is not asked for a LOGOUT it will not answer.
  auto session = imap_connect(secret.host, secret.username, secret.password, options.imap);
  if (!session) return transport(session.error());
  if (auto enabled = imap_enable_qresync(*session); !enabled) return transport(enabled.error());
  auto folders = imap_list_folders(*session);
  if (!folders) return transport(folders.error());

  ImapGathered gathered;
  for (const auto& id : selected) {
    bool listed = false;
    for (const auto& folder : *folders) listed = listed || folder.id == id;
    // A selected folder the server no longer lists holds nothing now; the page is told.
    if (!listed) {
      gathered.presences.push_back(FolderPresence{id, std::nullopt, {}});
      gathered.warnings.push_back({id, std::nullopt, "selected folder no longer exists on the server"});
    }
  }
  // What the run gathered (at most its budget of messages) is stored in one transaction at
  // its end, so that a message moved between two folders is met as a move whatever their
  // order; a failure stores what came before it, a folder's part-way fetch included: it
  // costs only the rest of the run, never the work before it.
  auto failed = [&](std::string text) -> std::expected<void, Failure> {
    session = std::unexpected(std::string());  // dropped: the connection closes, nothing more is sent
    if (auto kept = keep_gathered(paths, state, sink, account_id, gathered); !kept) return kept;
    return transport(std::move(text));
  };
  std::size_t taken = 0;
  for (const auto& folder : *folders) {
    bool is_selected = false;
    for (const auto& id : selected)
      if (id == folder.id) is_selected = true;
    if (!is_selected) continue;
    std::optional<FolderState> previous;
    for (const auto& [path, folder_state] : *stored_states)
      if (path == folder.id) previous = folder_state;
    if (taken >= MAX_MESSAGES_PER_SYNC) {
      // No budget left to fetch, yet what left this folder is still learnt: a message moved
      // from here into a folder fetched earlier in the run is then re-attached, not doubled.
      auto present = imap_folder_presence(*session, folder.id, previous);
      if (!present) return failed(present.error());
      gathered.presences.push_back(std::move(*present));
      continue;
    }
    const std::int64_t now_ms = now_millis();
    HeldUids held = [&](std::int64_t uid_validity) {
      return commands::load_imap_held_uids(paths, state, account_id, folder.id, uid_validity);
    };
    DueUids due = [&](std::int64_t uid_validity, std::size_t limit) {
      return commands::load_due_imap_failures(paths, state, account_id, folder.id, uid_validity, now_ms,
                                              std::min<std::int64_t>(kImapRetriesPerRun, static_cast<std::int64_t>(limit)));
    };
    auto fetched =
        imap_fetch_folder(*session, folder.id, previous, sync_since, MAX_MESSAGES_PER_SYNC - taken, held, due);
    if (!fetched) return failed(fetched.error());
    taken += fetched->messages.size();
    for (auto& m : fetched->messages) {
      note_read_in_part(gathered, m);
      gathered.messages.push_back(std::move(m));
    }
    note_unfetched(gathered, folder.id, *fetched);
    gathered.states.emplace_back(folder.id, std::move(fetched->state));
    gathered.presences.push_back(std::move(fetched->presence));
    if (fetched->failure) return failed(std::move(*fetched->failure));
  }
  imap_logout(*session);

  if (auto kept = keep_gathered(paths, state, sink, account_id, gathered); !kept) return kept;
  if (auto ok = commands::record_sync_success(paths, state, account_id); !ok) return local(ok.error());
  return {};
}

std::expected<void, Failure> run_gated(const shell::PathResolver& paths, EmailState& state, const EventSink& sink,
                                       std::string_view account_id, const SyncTransportOptions& options) {
  auto row = commands::find_account_row(paths, state, account_id);
  if (!row) return local(row.error());
  auto secret = load_mailbox_secret(account_id);
  if (!secret) return local(secret.error());
  if (!*secret) return local(std::string(kSecretMissing));
  auto selected = commands::load_selected_folder_ids(paths, state, account_id);
  if (!selected) return local(selected.error());
  const std::optional<std::string> sync_since = row->sync_since;
  if (const auto* imap = std::get_if<ImapSecret>(&**secret))
    return imap_path(paths, state, sink, account_id, *imap, *selected, sync_since, options);
  return graph_path(paths, state, account_id, **secret, *selected, sync_since, options, sink);
}
}  // namespace

Json serialize_email_sync_event(const EmailSyncEvent& event) {
  Json j = Json::object();
  j["accountId"] = event.account_id;
  j["kind"] = event.kind;
  j["folder"] = optional_text(event.folder);
  j["providerMessageId"] = optional_text(event.provider_message_id);
  j["message"] = optional_text(event.message);
  return j;
}

void emit_email_sync(const EventSink& sink, std::string_view account_id, std::string_view kind,
                     std::optional<std::string> folder, std::optional<std::string> provider_message_id,
                     std::optional<std::string> message) {
  EmailSyncEvent event{std::string(account_id), std::string(kind), std::move(folder), std::move(provider_message_id),
                       std::move(message)};
  try {
    if (sink) sink(kEmailSyncEventName, serialize_email_sync_event(event));
  } catch (...) {
    // A lost event never changes the run.
  }
}

std::expected<void, std::string> run_email_sync(const shell::PathResolver& paths, EmailState& state,
                                                const EventSink& sink, std::string_view account_id,
                                                const SyncTransportOptions& options) {
  auto acquired = try_acquire_run_gate(state.run_gate, account_id);
  if (!acquired) return std::unexpected(acquired.error());
  if (!*acquired) return std::unexpected(std::string(kSyncAlreadyRunning));
  GateHold hold(state.run_gate, std::string(account_id));

  emit_email_sync(sink, account_id, "started");
  auto outcome = run_gated(paths, state, sink, account_id, options);
  if (outcome) {
    emit_email_sync(sink, account_id, "finished");
    return {};
  }
  if (outcome.error().transport) {
    if (outcome.error().reauth) (void)commands::record_sync_failure(paths, state, account_id);
    emit_email_sync(sink, account_id, "error", std::nullopt, std::nullopt, outcome.error().text);
  }
  return std::unexpected(std::move(outcome.error().text));
}

}  // namespace quorvane::email
