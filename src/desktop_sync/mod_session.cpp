/*
 * Runs a desktop session from pairing through activation and regular checks to sign-out, and finds
 * paths inside its sync root. The shared record holds at most one active session with its
 * connection and one pending pairing, all behind one lock. begin_pairing leaves a pending pairing,
 * finish_pairing uses it up and passes the session to activate_session, and verify_desktop_session
 * restores a stored session or checks the active one. Functions that take the record expect the
 * caller to hold the lock, while those that take the whole state lock it themselves.
 */
#include "desktop_sync/mod_session.hpp"

#include "common/text/hex.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "desktop_sync/provider/writing/moves.hpp"
#include "desktop_sync/provider/rules.hpp"

#include <openssl/rand.h>

#include <array>
#include <exception>
#include <memory>

namespace quorvane::desktop_sync {
namespace {

auto log() { return common::logger("quorvane::desktop_sync"); }

using Unexpected = std::unexpected<DesktopSyncError>;

}  // namespace

// ---- pairing ---------------------------------------------------------------------------------

common::Json begin_result_json(const BeginResult& result) {
  common::Json j = common::Json::object();
  j["enabled"] = result.enabled;
  // Enabled true with a null challenge means that the wanted session already runs; with a
  // challenge, the pairing has still to be finished.
  j["challenge"] = result.challenge ? common::Json(*result.challenge) : common::Json(nullptr);
  return j;
}

bool session_matches(const Session& session, std::string_view origin, const common::Uuid& user_id,
                     const common::Uuid& tenant_id) {
  // Only the session's origin is stripped of trailing slashes, so the origin passed in must
  // already be bare or it will not match.
  return apply_origin_rule(session.origin) == origin && session.user_id == user_id && session.tenant_id == tenant_id;
}

std::expected<BeginResult, DesktopSyncError> begin_pairing(const DesktopSync& state, const std::string& origin,
                                                           const common::Uuid& user_id, const common::Uuid& tenant_id,
                                                           const SessionServices& services) {
  auto guard = state.inner->lock();
  if (!guard) return Unexpected(DesktopSyncError::invalid_data());
  DesktopSyncRecord& record = **guard;
  // The same identity keeps its session and needs no new pairing. Another identity is signed out
  // first, and an error from that ends the call before a new pending pairing is made.
  if (record.active) {
    if (session_matches(record.active->first, origin, user_id, tenant_id)) return BeginResult{true, std::nullopt};
    if (auto out = sign_out(record, services); !out) return Unexpected(out.error());
  }
  std::array<std::uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return Unexpected(DesktopSyncError::invalid_data());
  // The 32 random bytes become 64 hex digits, and the challenge is the SHA-256 of that text, not
  // of the raw bytes. Only the challenge is handed out; the verifier stays in the record until
  // finish_pairing sends it.
  std::string verifier = common::hex_lower(bytes);
  std::string challenge = common::sha256_hex(verifier);
  // Replaces an earlier pending pairing, whose challenge will no longer match when someone tries
  // to finish it.
  record.pending = PendingPairing{origin, std::move(verifier), services.now(), user_id, tenant_id};
  return BeginResult{true, std::move(challenge)};
}

std::expected<void, DesktopSyncError> finish_pairing(const DesktopSync& state, std::string_view challenge,
                                                     std::string_view code, const SessionServices& services) {
  auto guard = state.inner->lock();
  if (!guard) return Unexpected(DesktopSyncError::invalid_data());
  DesktopSyncRecord& record = **guard;
  // These three refusals leave the pending pairing as it is, so a call with a wrong challenge does
  // not spoil the real one. An age of exactly kPairingLifetime still passes.
  if (!record.pending) return Unexpected(DesktopSyncError::session_expired());
  if (services.now() - record.pending->created > kPairingLifetime) return Unexpected(DesktopSyncError::session_expired());
  if (common::sha256_hex(record.pending->verifier) != challenge) return Unexpected(DesktopSyncError::session_expired());
  // Used up from here on, whatever happens: a failed finish cannot be repeated.
  const PendingPairing pairing = std::move(*record.pending);
  // Moving out of an optional does not empty it, so without the reset a moved-from pairing would
  // still count as pending.
  record.pending.reset();

  auto client = new_file_service_client(pairing.origin, services.client);
  if (!client) return Unexpected(client.error());
  // The lock stays held during the requests, so no other begin, finish or stop can change the
  // record halfway.
  auto session = post_session(*client, code, pairing.verifier);
  if (!session) return Unexpected(session.error());
  // The answer must name the origin, user and tenant fixed at the start. Otherwise the new session
  // is ended at the service; how that goes does not matter, as the error is already decided.
  if (!session_matches(*session, pairing.origin, pairing.user_id, pairing.tenant_id)) {
    (void)delete_session(*client, session->credential);
    return Unexpected(DesktopSyncError::session_expired());
  }
  // The session is passed as a copy because its credential is still needed to end it at the
  // service if activation fails.
  if (auto activated = activate_session(record, *session, services); !activated) {
    (void)delete_session(*client, session->credential);
    return Unexpected(activated.error());
  }
  return {};
}

// ---- activation and sign-out -------------------------------------------------------------------

std::expected<void, DesktopSyncError> activate_session(DesktopSyncRecord& record, Session session,
                                                       const SessionServices& services) {
  if (!is_allowed_api_base(apply_origin_rule(session.origin))) return Unexpected(DesktopSyncError::session_expired());
  // A failed connection returns while the former session, if there is one, is still active and
  // untouched.
  auto connection = connect_session(session, services.env);
  if (!connection) return Unexpected(connection.error());
  // The new root is up before the old one goes; the old one's release takes away only its
  // own side-pane entry.
  record.active.reset();
  record.active.emplace(std::move(session), std::move(*connection));
  set_autostart(services.env, true);
  return {};
}

std::expected<void, DesktopSyncError> sign_out(DesktopSyncRecord& record, const SessionServices& services) {
  record.pending.reset();
  // As with the pending pairing, the moved-from optional needs its reset. Holding the pair in
  // taken lets the connection be dropped at a chosen point below.
  std::optional<std::pair<Session, SyncRootConnection>> taken = std::move(record.active);
  record.active.reset();

  std::optional<Session> known;
  if (taken) {
    known = taken->first;
  } else {
    // Without an active session the stored one is signed out. If the store cannot be read, the
    // call ends before anything stored is forgotten.
    auto stored = load_stored_session(*services.env.credentials);
    if (!stored) return Unexpected(stored.error());
    if (*stored) {
      // A failed cleanup is only logged, so that it cannot keep the user signed in.
      if (auto cleaned = cleanup_stored_sync_root(**stored, services.env); !cleaned)
        log()->warn("Desktop sync cleanup after restart: {}", cleaned.error().text());
      known = std::move(**stored);
    }
  }
  taken.reset();  // disconnects the root and takes its entry away
  // The local session is forgotten before the service is asked, so signing out works without a
  // network. This result is the one returned; a failure at the service is only logged.
  auto result = forget_stored_session(services.env);
  if (known) {
    if (auto client = new_file_service_client(known->origin, services.client)) {
      if (auto ended = delete_session(*client, known->credential); !ended)
        log()->debug("Desktop sync server sign-out: {}", ended.error().text());
    }
  }
  return result;
}

std::expected<void, DesktopSyncError> sign_out_job(const DesktopSync& state, const SessionServices& services) {
  auto guard = state.inner->lock();
  if (!guard) return Unexpected(DesktopSyncError::invalid_data());
  return sign_out(**guard, services);
}

// ---- session upkeep ----------------------------------------------------------------------------

std::expected<void, DesktopSyncError> verify_desktop_session(const DesktopSync& state,
                                                             const SessionServices& services) {
  // The copy and the shared connection let the check go on after the lock is released, even if the
  // session is replaced meanwhile.
  Session copy;
  std::shared_ptr<SyncRootShared> connection;
  {
    auto guard = state.inner->lock();
    if (!guard) return Unexpected(DesktopSyncError::invalid_data());
    DesktopSyncRecord& record = **guard;
    if (!record.active) {
      // Restoring: everything under the lock.
      auto stored = load_stored_session(*services.env.credentials);
      if (!stored) return Unexpected(stored.error());
      // Nothing active and nothing stored is the normal signed-out state, so the pass ends without
      // an error.
      if (!*stored) return {};
      Session session = std::move(**stored);
      // A stored session whose origin is no longer allowed is dropped without a request to it.
      if (!is_allowed_api_base(apply_origin_rule(session.origin))) return forget_stored_session(services.env);
      auto client = new_file_service_client(session.origin, services.client);
      if (!client) return Unexpected(client.error());
      auto confirmed = confirm_session(*client, session);
      if (confirmed) return activate_session(record, std::move(session), services);
      // Only an expired session is signed out. Any other error, such as an unreachable service,
      // leaves the stored session for the next pass to try again.
      if (confirmed.error().kind() == DesktopSyncError::Kind::SessionExpired) return sign_out(record, services);
      return Unexpected(confirmed.error());
    }
    copy = record.active->first;
    connection = record.active->second.shared;
  }

  // Checking: the request runs without the lock.
  auto client = new_file_service_client(copy.origin, services.client);
  if (!client) return Unexpected(client.error());
  auto confirmed = confirm_session(*client, copy);
  {
    // The lock was free during the request, so the record has to be looked at afresh before the
    // answer is applied.
    auto guard = state.inner->lock();
    if (!guard) return Unexpected(DesktopSyncError::invalid_data());
    DesktopSyncRecord& record = **guard;
    // Stopped or replaced meanwhile: the answer is about a session that is gone.
    if (!record.active || record.active->second.shared != connection) return {};
    if (!confirmed) {
      if (confirmed.error().kind() == DesktopSyncError::Kind::SessionExpired) return sign_out(record, services);
      return Unexpected(confirmed.error());
    }
    // Pending moves are retried under the lock and an error from them skips the refresh. The
    // refresh itself runs after the lock is released, with the shared pointer keeping the
    // connection object alive.
    if (auto moved = retry_pending_moves(*connection); !moved) return moved;
  }
  return refresh_all_folders(*connection);
}

void TickGrid::take(SteadyClock::time_point now) {
  // Moves the due time to the first grid point after now, skipping missed ticks instead of making
  // them up. With a period of 10 and a due time of 20, now 20 gives 30, and now 47 gives 27 / 10 +
  // 1 = 3 periods, so 50. A now before the due time counts as the due time. The period must not be
  // zero, as it is the divisor.
  if (now < due_) now = due_;
  const auto late = now - due_;
  due_ += period_ * (late / period_ + 1);
}

namespace {
// One step at a time, each handing on to the next (timer, then pass, then timer): grid is
// touched by whichever step runs, never by two at once; host and pass are read-only.
struct TaskLoop : std::enable_shared_from_this<TaskLoop> {
  TaskLoopHost host;
  TickGrid grid;
  SessionPass pass;

  TaskLoop(TaskLoopHost h, TickGrid g, SessionPass p) : host(std::move(h)), grid(g), pass(std::move(p)) {}

  void wait() {
    const auto now = host.now();
    if (now < grid.due()) {
      // A timer that fires early just waits for the remainder. The closure's shared pointer is
      // what keeps the loop alive between steps.
      host.after(grid.due() - now, [self = shared_from_this()] { self->wait(); });
      return;
    }
    // The tick is taken before the pass starts, so a pass that lasts longer than a period does not
    // lead to a queue of passes.
    grid.take(now);
    host.blocking([self = shared_from_this()] {
      std::optional<std::string> failure;
      // An exception must not leave the job, or the next timer would never be set and the passes
      // would stop; it is logged like an ordinary error.
      try {
        if (auto r = self->pass(); !r) failure = r.error().text();
      } catch (...) {
        failure = "Desktop sync task stopped";
      }
      if (failure) log()->debug("Desktop sync refresh: {}", *failure);
      // The next tick is looked for on the task pool, never on the blocking thread.
      self->host.after(SteadyClock::duration::zero(), [self] { self->wait(); });
    });
  }
};
}  // namespace

void desktop_sync_task_loop(TaskLoopHost host, SteadyClock::duration period, SessionPass pass) {
  // Read before host is moved away. The grid starts at this moment, so the first pass begins at
  // once and not a period later.
  const auto first = host.now();
  auto loop = std::make_shared<TaskLoop>(std::move(host), TickGrid(first, period), std::move(pass));
  loop->wait();
}

// ---- showing and opening -------------------------------------------------------------------------

namespace {
// The connection of the active session when it belongs to that origin; the caller holds
// the state's lock.
std::expected<const SyncRootConnection*, DesktopSyncError> connection_for_origin(const DesktopSyncRecord& record,
                                                                               std::string_view origin) {
  // Both origins are stripped here, so callers may pass one with trailing slashes. The returned
  // pointer leads into the record and must not be used after the lock is released.
  const auto& active = record.active;
  if (!active || apply_origin_rule(active->first.origin) != apply_origin_rule(origin))
    return Unexpected(DesktopSyncError::session_expired());
  return &active->second;
}
}  // namespace

std::expected<SyncedPath, DesktopSyncError> sync_root_for_origin(std::string_view origin, const DesktopSync& state) {
  auto guard = state.inner->lock();
  if (!guard) return Unexpected(DesktopSyncError::invalid_data());
  auto connection = connection_for_origin(**guard, origin);
  if (!connection) return Unexpected(connection.error());
  // Path and shared pointer are copied out, so the result can be used without the lock.
  return SyncedPath{(*connection)->root_path, (*connection)->shared};
}

std::expected<SyncedPath, DesktopSyncError> document_path_for_origin(std::string_view origin,
                                                                     const common::Uuid& document,
                                                                     const DesktopSync& state) {
  auto guard = state.inner->lock();
  if (!guard) return Unexpected(DesktopSyncError::invalid_data());
  auto connection = connection_for_origin(**guard, origin);
  if (!connection) return Unexpected(connection.error());
  // Runs under the lock, so the connection cannot be replaced while the path is being worked out.
  auto path = ensure_document_path(**connection, document.to_string());
  if (!path) return Unexpected(path.error());
  return SyncedPath{std::move(*path), (*connection)->shared};
}

std::expected<void, DesktopSyncError> open_synced_path(const SyncedPath& target) {
  // A target without a connection object has no session to open it through, so it is reported as
  // expired.
  if (!target.shared) return Unexpected(DesktopSyncError::session_expired());
  return open_synced_item(*target.shared, target.path);
}

}  // namespace quorvane::desktop_sync
