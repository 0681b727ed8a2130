#include "email/sync.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "email/cache/sync.hpp"
#include "email/graph/sync.hpp"
#include "email/imap/fetch.hpp"
#include "email/rules.hpp"
#include "email/secrets.hpp"

#include <chrono>
#include <exception>
#include <map>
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

// A warning the page receives once what it reports is stored.
struct ImapWarning {
  std::string folder;
  std::optional<std::string> provider_message_id;
  std::string text;
};

// What one store step of an IMAP run writes (one transaction, store_imap_batch).
struct ImapWrites {
  std::vector<FolderPresence> presences;
  std::vector<std::pair<std::string, FolderState>> states;
  std::vector<commands::ImapUnfetchable> unfetchable;
  std::vector<ImapWarning> warnings;
  bool empty() const { return presences.empty() && states.empty() && unfetchable.empty(); }
};

// The mail an IMAP run has fetched and not stored yet. It is stored as the run goes, in
// batches: once it holds kImapBatchMessages messages or kImapBatchBytes of them, or its
// oldest message has waited kImapBatchWait (also while the server makes the run wait),
// and with every step that writes what the run learnt. So a run that ends at any point,
// killed or cut off, loses at most the batch in hand, and holds no more than that.
class ImapBatch {
 public:
  ImapBatch(const shell::PathResolver& paths, EmailState& state, const EventSink& sink, std::string_view account_id)
      : paths_(paths), state_(state), sink_(sink), account_id_(account_id) {}

  // A message as it arrives; false once the cache failed (failure() says why). One kept
  // with only part of it read is logged, and the page hears what once it is stored.
  bool add(FetchedMessage&& m) {
    if (failure_) return false;
    for (auto& w : m.parsed.warnings) {
      common::logger("quorvane::email::sync")
          ->warn("kept a message read in part: folder {}, {}: {}", m.folder, m.provider_message_id, w);
      read_in_part_.push_back({m.folder, m.provider_message_id, std::move(w)});
    }
    m.parsed.warnings.clear();
    bytes_ += m.raw.size();
    messages_.push_back(std::move(m));
    if (!since_) since_ = std::chrono::steady_clock::now();
    if (messages_.size() >= kImapBatchMessages || bytes_ >= kImapBatchBytes) keep_messages();
    return !failure_;
  }
  // While a FETCH runs: what waited long enough is stored.
  void tick() {
    if (!failure_ && since_ && std::chrono::steady_clock::now() - *since_ >= kImapBatchWait) keep_messages();
  }
  const std::optional<Failure>& failure() const { return failure_; }
  std::string failure_text() const { return failure_ ? failure_->text : std::string(); }

  // Stores the messages in hand with `writes` in one transaction, then tells the page what
  // the writes report.
  std::expected<void, Failure> store(ImapWrites writes) {
    if (failure_) return std::unexpected(*failure_);
    if (!messages_.empty() || !writes.empty()) {
      auto kept = write(std::move(writes.presences), std::move(writes.states), std::move(writes.unfetchable));
      if (!kept) {
        failure_ = kept.error();
        return kept;
      }
    }
    tell(std::move(writes.warnings));
    return {};
  }

 private:
  void keep_messages() {
    if (auto kept = write({}, {}, {}); !kept) failure_ = kept.error();
    else tell({});
  }

  // The warnings of what was just stored: the given ones and those of the messages read in
  // part (the warnings of messages a failed write dropped go with them).
  void tell(std::vector<ImapWarning> warnings) {
    std::vector<ImapWarning> read_in_part = std::move(read_in_part_);
    read_in_part_.clear();
    for (auto* list : {&read_in_part, &warnings})
      for (auto& w : *list)
        emit_email_sync(sink_, account_id_, "warning", std::move(w.folder), std::move(w.provider_message_id),
                        std::move(w.text));
  }

  // The account must still be there when the run writes (still_connected), checked under
  // `account_writes` with each write.
  std::expected<void, Failure> write(std::vector<FolderPresence> presences,
                                     std::vector<std::pair<std::string, FolderState>> states,
                                     std::vector<commands::ImapUnfetchable> unfetchable) {
    std::vector<FetchedMessage> messages = std::move(messages_);
    messages_.clear();
    bytes_ = 0;
    since_.reset();
    auto writes = state_.account_writes.lock();
    if (!writes) return local(std::string(commands::kPoisonedLock));
    if (auto live = still_connected(paths_, state_, account_id_); !live) return std::unexpected(live.error());
    if (auto batch = commands::store_imap_batch(paths_, state_, account_id_, presences, std::move(messages), states,
                                                unfetchable);
        !batch)
      return local(batch.error());
    return {};
  }

  const shell::PathResolver& paths_;
  EmailState& state_;
  const EventSink& sink_;
  std::string account_id_;
  std::vector<FetchedMessage> messages_;
  std::vector<ImapWarning> read_in_part_;  // of messages_
  std::size_t bytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> since_;
  std::optional<Failure> failure_;
};

// The UIDs of a folder fetch that gave no message, as the cache notes them, and the
// warnings the page receives for them.
void note_unfetched(ImapWrites& w, const std::string& folder, ImapFolderFetch& fetched) {
  const std::int64_t validity = fetched.state.uid_validity.value_or(0);
  auto note = [&](std::vector<std::uint32_t> uids, std::string error, std::vector<std::uint32_t> cleared,
                  std::vector<std::uint32_t> interrupted, bool ended_fetch = false) {
    if (uids.empty() && cleared.empty() && interrupted.empty()) return;
    for (std::uint32_t uid : uids)
      w.warnings.push_back({folder, ImapMessageId{folder, validity, uid}.to_string(),
                            "message held back, tried again later: " + error});
    w.unfetchable.push_back(commands::ImapUnfetchable{.folder = folder,
                                                      .uid_validity = validity,
                                                      .uids = std::move(uids),
                                                      .error = std::move(error),
                                                      .cleared = std::move(cleared),
                                                      .interrupted = std::move(interrupted),
                                                      .ended_fetch = ended_fetch});
  };
  note(std::move(fetched.unfetchable), "no message content", std::move(fetched.released), {});
  note(std::move(fetched.skipped), "unreadable message", {}, {});
  if (fetched.in_flight && fetched.failure) {
    // The message the server answered for is held back; one in flight when the connection
    // was lost is the connection's fault, owed again in the next run.
    if (fetched.in_flight_blamed) note({*fetched.in_flight}, *fetched.failure, {}, {}, true);
    else note({}, *fetched.failure, {}, {*fetched.in_flight});
  }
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

  ImapBatch batch(paths, state, sink, account_id);
  // A failure stores what came before it (messages in hand and what was learnt), then ends
  // the run: it costs only the rest of the run, never the work before it.
  auto failed = [&](std::string text, ImapWrites writes = {}) -> std::expected<void, Failure> {
    session = std::unexpected(std::string());  // dropped: the connection closes, nothing more is sent
    if (auto kept = batch.store(std::move(writes)); !kept) return std::unexpected(kept.error());
    return transport(std::move(text));
  };
  auto held_of = [&](const std::string& folder) -> HeldUids {
    return [&, folder](std::int64_t uid_validity) {
      return commands::load_imap_held_uids(paths, state, account_id, folder, uid_validity);
    };
  };
  const std::int64_t now_ms = now_millis();
  auto any_due = [&](const ImapFolderLook& look) -> std::expected<bool, std::string> {
    auto due = commands::load_due_imap_failures(paths, state, account_id, look.folder,
                                                look.state.uid_validity.value_or(0), now_ms, std::nullopt, 1);
    if (!due) return std::unexpected(due.error());
    return !due->empty();
  };

  // 1. What every selected folder holds, or what left it, before anything is fetched: a
  // message moved into a folder fetched first is then met as a move, whatever the order.
  ImapWrites learnt;
  for (const auto& id : selected) {
    bool listed = false;
    for (const auto& folder : *folders) listed = listed || folder.id == id;
    // A selected folder the server no longer lists holds nothing now; the page is told.
    if (!listed) {
      learnt.presences.push_back(FolderPresence{id, std::nullopt, {}});
      learnt.warnings.push_back({id, std::nullopt, "selected folder no longer exists on the server"});
    }
  }
  std::vector<ImapFolderLook> to_fetch;
  for (const auto& folder : *folders) {
    bool is_selected = false;
    for (const auto& id : selected)
      if (id == folder.id) is_selected = true;
    if (!is_selected) continue;
    std::optional<FolderState> previous;
    for (const auto& [path, folder_state] : *stored_states)
      if (path == folder.id) previous = folder_state;
    auto look = imap_look_folder(*session, folder.id, previous, sync_since, held_of(folder.id));
    if (!look) return failed(look.error(), std::move(learnt));
    learnt.presences.push_back(std::move(look->presence));
    look->presence = FolderPresence{};
    // Stored now unless it would claim more than is known: a complete folder with mail
    // still to fetch keeps its stored marks until that mail is in; a folder never fetched
    // gets its row from its first fetch (none while the run's budget is spent before it).
    const bool complete = look->state.backfill_uid && *look->state.backfill_uid == 0;
    if (look->done || (!complete && (previous || look->validity_changed)))
      learnt.states.emplace_back(folder.id, look->state);
    bool visit = !look->done;
    if (!visit) {
      auto due = any_due(*look);
      if (!due) return local(due.error());
      visit = *due;
    }
    if (visit) to_fetch.push_back(std::move(*look));
  }
  if (auto kept = batch.store(std::move(learnt)); !kept) return kept;

  // 2. What the cache lacks, folder by folder in the server's order, newest first, within
  // the run's budget; then each folder's held-back UIDs that are due, while the run's window
  // for them lasts. Each message is kept as it arrives (ImapBatch).
  ImapRetryWindow retries;
  std::size_t taken = 0;
  for (const ImapFolderLook& look : to_fetch) {
    const std::size_t budget = MAX_MESSAGES_PER_SYNC - std::min(taken, MAX_MESSAGES_PER_SYNC);
    if (budget == 0) {
      if (!retries.open()) continue;
      auto due = any_due(look);
      if (!due) return local(due.error());
      if (!*due) continue;
    }
    std::optional<ImapDue> after;
    DueUids due = [&](std::int64_t uid_validity, std::size_t page) -> std::expected<std::vector<DueUid>, std::string> {
      auto rows = commands::load_due_imap_failures(paths, state, account_id, look.folder, uid_validity, now_ms, after,
                                                   static_cast<std::int64_t>(page));
      if (!rows) return std::unexpected(rows.error());
      if (!rows->empty()) after = rows->back();
      std::vector<DueUid> uids;
      for (const auto& r : *rows) uids.push_back(DueUid{r.uid, r.ended_fetch});
      return uids;
    };
    const ImapFetchHooks hooks{.message = [&](FetchedMessage&& m) { return batch.add(std::move(m)); },
                               .tick = [&] { batch.tick(); },
                               .failure = [&] { return batch.failure_text(); }};
    auto fetched = imap_fetch_looked(*session, look, budget, held_of(look.folder), due, &retries, hooks);
    if (!fetched) return failed(fetched.error());
    if (fetched->left) continue;
    taken += fetched->taken;
    ImapWrites writes;
    note_unfetched(writes, look.folder, *fetched);
    // The marks move only with a fetch that ended whole.
    if (budget > 0 && !fetched->failure && !fetched->local_failure)
      writes.states.emplace_back(look.folder, std::move(fetched->state));
    if (fetched->local_failure) return local(*fetched->local_failure);
    if (fetched->failure) return failed(std::move(*fetched->failure), std::move(writes));
    if (auto kept = batch.store(std::move(writes)); !kept) return kept;
  }
  imap_logout(*session);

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
