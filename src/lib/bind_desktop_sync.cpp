/*
 * Answers desktop_sync_enabled from the call's "origin" text.
 */
#include "desktop_sync/mod.hpp"
#include "lib/dispatch.hpp"

namespace app_lib {
// Runs inside invoke_handler itself (runs_on_loop), so a wait here holds up its caller.
CommandResult body::desktop_sync_enabled(shell::CommandCall& call) {
  Args args(call.name, call.body);
  auto origin = args.text("origin");
  if (!origin) return std::unexpected(origin.error());
  return common::Json(desktop_sync::desktop_sync_enabled(*origin));
}
}  // namespace app_lib
