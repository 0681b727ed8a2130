#include "email/sync.hpp"

#include "common/json.hpp"
#include "email/cache_sync.hpp"
#include "email/graph_sync.hpp"
#include "email/imap_fetch.hpp"
#include "email/rules.hpp"
#include "email/secrets.hpp"

#include <exception>
#include <utility>
#include <vector>

namespace app_lib::email {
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

std::expected<void, Failure> graph_path(const shell::PathResolver& paths, EmailState& state,
                                        std::string_view account_id, const EmailSecret& secret,
                                        const std::vector<std::string>& selected,
                                        const std::optional<std::string>& sync_since,
                                        const SyncTransportOptions& options) {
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
  auto pass = graph_sync_account(secret, selected, *cursors, sync_since, pass_options, view);
  if (!pass) return transport(pass.error());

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
                              .now_ms = now_millis()};
  if (auto stored = commands::store_graph_pass(paths, state, account_id, batch); !stored) return local(stored.error());
  if (auto ok = commands::record_sync_success(paths, state, account_id); !ok) return local(ok.error());
  return {};
}

// What an IMAP run has gathered so far: the messages, and the folders it has finished.
struct ImapGathered {
  std::vector<FetchedMessage> messages;
  std::vector<std::pair<std::string, FolderState>> states;
  std::vector<FolderPresence> presences;
  std::vector<commands::ImapUnfetchable> unfetchable;
};

std::expected<void, Failure> store_gathered(const shell::PathResolver& paths, EmailState& state,
                                            std::string_view account_id, const ImapGathered& g) {
  auto writes = state.account_writes.lock();
  if (!writes) return local(std::string(commands::kPoisonedLock));
  if (auto live = still_connected(paths, state, account_id); !live) return std::unexpected(live.error());
  if (auto batch = commands::store_imap_batch(paths, state, account_id, g.presences, g.messages, g.states, g.unfetchable);
      !batch)
    return local(batch.error());
  return {};
}

std::expected<void, Failure> imap_path(const shell::PathResolver& paths, EmailState& state,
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
    // A selected folder the server no longer lists holds nothing now.
    if (!listed) gathered.presences.push_back(FolderPresence{id, std::nullopt, {}});
  }
  // A folder that fails keeps the folders finished before it: they are stored, so a folder
  // that fails run after run does not make every run fetch the same messages again.
  auto failed = [&](std::string text) -> std::expected<void, Failure> {
    session = std::unexpected(std::string());  // dropped: the connection closes, nothing more is sent
    if (!gathered.states.empty() || !gathered.messages.empty())
      if (auto kept = store_gathered(paths, state, account_id, gathered); !kept) return kept;
    return transport(std::move(text));
  };
  for (const auto& folder : *folders) {
    bool is_selected = false;
    for (const auto& id : selected)
      if (id == folder.id) is_selected = true;
    if (!is_selected) continue;
    std::optional<FolderState> previous;
    for (const auto& [path, folder_state] : *stored_states)
      if (path == folder.id) previous = folder_state;
    if (gathered.messages.size() >= MAX_MESSAGES_PER_SYNC) {
      // No budget left to fetch, yet what left this folder is still learnt: a message moved
      // from here into a folder fetched earlier in the run is then re-attached, not doubled.
      auto present = imap_folder_presence(*session, folder.id, previous);
      if (!present) return failed(present.error());
      gathered.presences.push_back(std::move(*present));
      continue;
    }
    HeldUids held = [&](std::int64_t uid_validity) {
      return commands::load_imap_held_uids(paths, state, account_id, folder.id, uid_validity);
    };
    auto fetched = imap_fetch_folder(*session, folder.id, previous, sync_since,
                                     MAX_MESSAGES_PER_SYNC - gathered.messages.size(), held);
    if (!fetched) return failed(fetched.error());
    for (auto& m : fetched->messages) gathered.messages.push_back(std::move(m));
    if (!fetched->unfetchable.empty())
      gathered.unfetchable.push_back(commands::ImapUnfetchable{
          .folder = folder.id, .uid_validity = fetched->state.uid_validity.value_or(0), .uids = std::move(fetched->unfetchable)});
    gathered.states.emplace_back(folder.id, std::move(fetched->state));
    gathered.presences.push_back(std::move(fetched->presence));
  }
  imap_logout(*session);

  if (auto stored = store_gathered(paths, state, account_id, gathered); !stored) return stored;
  if (auto ok = commands::record_sync_success(paths, state, account_id); !ok) return local(ok.error());
  return {};
}

std::expected<void, Failure> run_gated(const shell::PathResolver& paths, EmailState& state,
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
    return imap_path(paths, state, account_id, *imap, *selected, sync_since, options);
  return graph_path(paths, state, account_id, **secret, *selected, sync_since, options);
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
  auto outcome = run_gated(paths, state, account_id, options);
  if (outcome) {
    emit_email_sync(sink, account_id, "finished");
    return {};
  }
  if (outcome.error().transport) {
    (void)commands::record_sync_failure(paths, state, account_id);
    emit_email_sync(sink, account_id, "error", std::nullopt, std::nullopt, outcome.error().text);
  }
  return std::unexpected(std::move(outcome.error().text));
}

}  // namespace app_lib::email
