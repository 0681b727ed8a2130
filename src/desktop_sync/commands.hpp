#pragma once
// The desktop-sync commands as the web interface calls them: each resolves what it needs
// from the application, runs its blocking steps one after the other (the dispatcher runs
// each of these commands on the runtime's blocking pool) and answers with JSON or one
// error text. (desktop_sync_enabled, which
// touches nothing, is in mod.)
#include "common/json_fwd.hpp"
#include "common/text/uuid.hpp"
#include "desktop_sync/mod_session.hpp"
#include "desktop_sync/state.hpp"

#include <expected>
#include <string>

namespace quorvane::shell {
class App;
}

namespace quorvane::desktop_sync {

using CommandReply = std::expected<common::Json, std::string>;

// The text of a blocking step that ended without a result.
inline constexpr std::string_view kTaskStopped = "Desktop sync task stopped";

// The program's own sync roots, credential store and desktop entries, under the
// application cache folder; the path resolver's text when a folder cannot be resolved.
std::expected<SessionServices, std::string> program_services(shell::App& app);

CommandReply desktop_sync_begin(shell::App& app, const DesktopSync& state, const std::string& origin,
                                const common::Uuid& tenant_id, const common::Uuid& user_id);
CommandReply desktop_sync_finish(shell::App& app, const DesktopSync& state, const std::string& code,
                                 const std::string& challenge);
CommandReply desktop_sync_stop(shell::App& app, const DesktopSync& state);
CommandReply desktop_sync_show(const DesktopSync& state, const std::string& origin);
CommandReply desktop_sync_open(const DesktopSync& state, const std::string& origin,
                               const common::Uuid& document);
CommandReply desktop_sync_recoveries(const DesktopSync& state, const RecoveryIdentity& identity);
CommandReply desktop_sync_export_recovery(shell::App& app, const DesktopSync& state, const RecoveryIdentity& identity,
                                          const common::Uuid& operation);
CommandReply desktop_sync_reapply_recovery(const DesktopSync& state,
                                           const RecoveryIdentity& identity, const common::Uuid& operation,
                                           const common::Uuid& base_revision);

}  // namespace quorvane::desktop_sync
