#pragma once
// Pairing, session upkeep, activation and sign-out, and finding what to show or open: the
// operations behind the desktop-sync commands and the 20-second session task. Every one
// of them blocks its thread (the credential store, the file service, the sync root): the
// commands and the task run them on the runtime's blocking pool.
#include "common/json_fwd.hpp"
#include "common/text/uuid.hpp"
#include "desktop_sync/client/api.hpp"
#include "desktop_sync/provider/callbacks.hpp"
#include "desktop_sync/provider/listing/catalogue.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/desktop_entries.hpp"
#include "desktop_sync/provider/environment.hpp"
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/locations.hpp"
#include "desktop_sync/provider/open_item.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/listing/reconcile.hpp"
#include "desktop_sync/provider/registration.hpp"
#include "desktop_sync/provider/root.hpp"
#include "desktop_sync/provider/rules.hpp"
#include "desktop_sync/provider/stored_session.hpp"
#include "desktop_sync/provider/writing/writer.hpp"
#include "desktop_sync/state.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::desktop_sync {

using SteadyClock = std::chrono::steady_clock;

// What the operations reach besides the state: the sync-root side, the bounds of the
// file-service clients they make, and the clock of the pairing window. The program uses
// the defaults; tests give their own backends and clock.
struct SessionServices {
  ProviderEnvironment env;
  FileServiceOptions client{};
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
};

// A begun pairing can be finished this long after it was made, and no longer.
inline constexpr std::chrono::seconds kPairingLifetime{120};
// The session task's period.
inline constexpr std::chrono::seconds kSessionInterval{20};

// ---- pairing ---------------------------------------------------------------------------------

struct BeginResult {
  bool enabled = false;
  std::optional<std::string> challenge;  // 64 lower-case hexadecimal digits
};
// {"enabled":…,"challenge":…}, the challenge null when there is none.
common::Json begin_result_json(const BeginResult& result);

// origin already under the origin rule and allowed. The same identity active: enabled, no
// challenge, nothing changes. Another identity active: signed out first. Then a new pending
// pairing replaces any earlier one.
std::expected<BeginResult, DesktopSyncError> begin_pairing(const DesktopSync& state, const std::string& origin,
                                                           const common::Uuid& user_id, const common::Uuid& tenant_id,
                                                           const SessionServices& services);
// Checks the challenge against the pending pairing (at most kPairingLifetime old), takes
// the pairing out, exchanges the code and the verifier for a session, checks its identity
// and activates it. A session that is not accepted is ended at the service.
std::expected<void, DesktopSyncError> finish_pairing(const DesktopSync& state, std::string_view challenge,
                                                     std::string_view code, const SessionServices& services);
// The session's origin (trailing '/' removed) is origin, byte for byte, and its user and
// tenant are the given ones.
bool session_matches(const Session& session, std::string_view origin, const common::Uuid& user_id,
                     const common::Uuid& tenant_id);

// ---- activation and sign-out (the caller holds the DesktopSync lock) -------------------------

// Connects the session's sync root and stores the session, then replaces the active pair
// (the new root is connected before the old one is released) and turns start at log-on on.
std::expected<void, DesktopSyncError> activate_session(DesktopSyncRecord& record, Session session,
                                                       const SessionServices& services);
// Drops the pending pairing, releases the active pair (or cleans up the sync root of a
// stored session), forgets the stored session, turns start at log-on off and asks the
// service to end the session. The result is that of forgetting the stored session.
std::expected<void, DesktopSyncError> sign_out(DesktopSyncRecord& record, const SessionServices& services);
// sign_out under its own hold of the lock.
std::expected<void, DesktopSyncError> sign_out_job(const DesktopSync& state, const SessionServices& services);

// ---- session upkeep ----------------------------------------------------------------------------

// One pass of the session task: restore a stored session (or forget it when its origin is
// no longer allowed, or sign out when the service refuses it), or check the active one and,
// while it is valid, retry pending moves and reconcile the sync root.
std::expected<void, DesktopSyncError> verify_desktop_session(const DesktopSync& state,
                                                             const SessionServices& services);

// The ticks of the session task: the first at once, then on a grid of `period` steps from
// it. A pass that outlasts ticks is followed at once by one catch-up pass; the ticks missed
// in between are dropped and the next falls on the grid again.
class TickGrid {
 public:
  TickGrid(SteadyClock::time_point first, SteadyClock::duration period) : due_(first), period_(period) {}
  // When the next pass is due.
  SteadyClock::time_point due() const { return due_; }
  // A pass starts at now (not before due()): the next is due at the first tick after now.
  void take(SteadyClock::time_point now);

 private:
  SteadyClock::time_point due_;
  SteadyClock::duration period_;
};

// Where the session task runs: its clock, a timer that runs work on the task pool later,
// and the blocking pool. The program's host is the runtime's; tests drive their own clock.
struct TaskLoopHost {
  std::function<SteadyClock::time_point()> now;
  std::function<void(SteadyClock::duration, std::function<void()>)> after;
  std::function<void(std::function<void()>)> blocking;
};
using SessionPass = std::function<std::expected<void, DesktopSyncError>()>;
// Starts the task: passes on the blocking pool by the tick rule, one at a time, for ever.
// A failed pass (or one that ends by an exception: "Desktop sync task stopped") is logged
// at debug level as "Desktop sync refresh: " and its text; the next tick runs a new pass.
void desktop_sync_task_loop(TaskLoopHost host, SteadyClock::duration period, SessionPass pass);

// ---- showing and opening -------------------------------------------------------------------------

// A path of the active sync root, with a handle on the connection's state that opening it
// needs once the DesktopSync lock is released.
struct SyncedPath {
  std::filesystem::path path;
  std::shared_ptr<SyncRootShared> shared;
};
// The sync-root folder of the active session, when its origin is the given one.
std::expected<SyncedPath, DesktopSyncError> sync_root_for_origin(std::string_view origin, const DesktopSync& state);
// The local path of a document in the active session's sync root, its placeholders made
// where needed (under the lock).
std::expected<SyncedPath, DesktopSyncError> document_path_for_origin(std::string_view origin,
                                                                     const common::Uuid& document,
                                                                     const DesktopSync& state);
// Opens a path of the sync root with the environment's opener (a file not wholly on disk
// is brought down first; one that could start a program is shown in its folder instead).
std::expected<void, DesktopSyncError> open_synced_path(const SyncedPath& target);

}  // namespace quorvane::desktop_sync
